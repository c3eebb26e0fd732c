/* The power manager's records for tests and the other managers. */
#pragma once

#include "internal.h"

#include <string>
#include <vector>

namespace ntm {

void ResetPower();
/* Drops the per-IRP record when an IRP is freed. */
void ForgetPowerIrp(PIRP irp);
/* The devices whose drivers called PoStartNextPowerIrp for a live IRP, in order. */
std::vector<PDEVICE_OBJECT> StartNextPowerIrpDevices(PIRP irp);
/* Sends a power IRP of the power manager to the top of a stack: at PASSIVE_LEVEL when the top
 * device has DO_POWER_PAGABLE (from a worker when the caller runs above it, returning
 * STATUS_PENDING), otherwise at DISPATCH_LEVEL. Returns what the dispatch routine returned. */
NTSTATUS DeliverPowerIrp(PDEVICE_OBJECT top, PIRP irp);

}  // namespace ntm
