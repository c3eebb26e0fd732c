/*
 * What the files of the suspend coordination share: the walk over the functions that have a
 * child, and the power routines a child calls through the lookups its DriverGlobals hold.
 */
#pragma once

#include "bus.h"
#include "function_parts.h"

/* Calls Visit(function, child FdoExtension) for each function of the bus device with a child. */
template <typename Visit>
inline VOID ForEachChildFunction(BusExtension *Bus, Visit visit)
{
    FunctionRecord *first = Bus->FunctionList != NULL ? Bus->FunctionList->FirstChild : NULL;
    for (FunctionRecord *f = first; f != NULL; f = FunctionRing::After(first, f)) {
        FdoExtension *child = FdoOf(f->ChildDevice);
        if (child != NULL)
            visit(f, child);
    }
}

/* The first OsVersionCode on which EnableCR3840 makes the children's D0 requests wait for the
 * bus device's D0, and whether that form is on for a bus device. */
#define OS_VERSION_POWER_STATE_VARIANT 7

inline BOOLEAN PowerStateVariantOn(const FdoExtension *BusFdo)
{
    return BusFdo->Globals->OsVersionCode >= OS_VERSION_POWER_STATE_VARIANT &&
           ORVAUSB_FrameworkParameter(BusFdo, EnableCR3840Param) != 0;
}

/* The BusExtension of a bus FdoExtension, or none. */
inline BusExtension *BusOfFdo(FdoExtension *Fdo)
{
    return Fdo != NULL ? static_cast<BusExtension *>(Fdo->DriverExtension) : NULL;
}

/* PoStartNextPowerIrp and PoSetPowerState(DevicePowerState) for a child, through the routines
 * found for the driver; each is skipped when none was found. */
inline VOID StartNextChildPowerIrp(FdoExtension *Child, PIRP Irp)
{
    if (Child->Globals != NULL && Child->Globals->PoStartNextPowerIrpFn != NULL)
        Child->Globals->PoStartNextPowerIrpFn(Irp);
}

inline VOID SetChildPowerState(FdoExtension *Child, ULONG State)
{
    if (Child->Globals == NULL || Child->Globals->PoSetPowerStateFn == NULL)
        return;
    POWER_STATE power;
    power.DeviceState = (DEVICE_POWER_STATE)State;
    Child->Globals->PoSetPowerStateFn(Child->DeviceObject, DevicePowerState, power);
}

/* Completes a child's power request with Status (Information 0), PoStartNextPowerIrp first. */
inline NTSTATUS CompleteChildPowerRequest(FdoExtension *Child, PIRP Irp, NTSTATUS Status, CCHAR Boost = IO_NO_INCREMENT)
{
    StartNextChildPowerIrp(Child, Irp);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, Boost);
    return Status;
}

/* The idle state of a function, under its lock. */
inline VOID SetIdleState(FunctionRecord *Function, LONG State)
{
    KIRQL irql;
    KeAcquireSpinLock(&Function->Lock, &irql);
    Function->IdleState = State;
    KeReleaseSpinLock(&Function->Lock, irql);
}
