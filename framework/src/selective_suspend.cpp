/*
 * Selective suspend of framework devices, as far as the dispatchers take part. For now no
 * device is ever suspended, so the steps around a request have nothing to do; the idle
 * detection, suspend and resume replace them here.
 */
#include <framework/selective_suspend.h>

extern "C" {

VOID ORVAUSB_SsIoBegin(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, DriverGlobals *Globals, BOOLEAN *WasSuspended)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Fdo);
    UNREFERENCED_PARAMETER(Globals);
    *WasSuspended = FALSE;
}

VOID ORVAUSB_SsFinishPendingResume(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Fdo);
}

VOID ORVAUSB_SsIoEnd(FdoExtension *Fdo, DriverGlobals *Globals, BOOLEAN WasSuspended, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Globals);
    UNREFERENCED_PARAMETER(Irp);
    if (WasSuspended)
        Fdo->SsActiveFlags &= ~SS_FLAG_IO_IN_PROGRESS;
}

VOID ORVAUSB_SsRearm(FdoExtension *Fdo, DriverGlobals *Globals, BOOLEAN WasSuspended, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Globals);
    UNREFERENCED_PARAMETER(Irp);
    if (WasSuspended)
        Fdo->SsActiveFlags = Fdo->SsConfiguredFlags;
}

BOOLEAN ORVAUSB_SsResumeInProgress(FdoExtension *Fdo)
{
    return Fdo->ResumePending;
}

}  /* extern "C" */
