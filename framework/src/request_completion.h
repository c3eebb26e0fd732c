/* The framework's one way of completing a request it refuses or answers itself. */
#pragma once

#include <ntddk.h>

/* Any IRQL up to DISPATCH_LEVEL. Completes with no priority boost; returns Status. */
inline NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}
