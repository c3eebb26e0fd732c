/* The sharing interface for a mobile-broadband client. PASSIVE_LEVEL. */
#include <port/sharing.h>

extern "C" {

/* Outside mobile-broadband mode no interface is answered (STATUS_UNSUCCESSFUL leaves the request's
 * status as the devices below set it). */
NTSTATUS ORVAMODEM_QueryInterface(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    return Fdo != NULL ? STATUS_UNSUCCESSFUL : STATUS_INVALID_PARAMETER;
}

}  /* extern "C" */
