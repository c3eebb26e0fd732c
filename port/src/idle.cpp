/* The port's idle check for selective suspend. */
#include <port/hooks.h>

extern "C" {

/* Up to DISPATCH_LEVEL, no lock. The port never counts as idle. */
BOOLEAN ORVAMODEM_IsPortIdle(FdoExtension *Fdo)
{
    UNREFERENCED_PARAMETER(Fdo);
    return FALSE;
}

}  /* extern "C" */
