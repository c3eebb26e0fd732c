/* Whether the product's driver is installed: 1 installed, 0 not. This build reports it installed. */
#include "uninstall.h"

int CheckInstalledDriver(StringNode *, OsCode, const char *) { return 1; }
