/* The removal of what the plan holds. This build removes nothing and reports success. */
#include "uninstall.h"

int PerformRemoval(UninstallContext *) { return kExitSuccess; }
