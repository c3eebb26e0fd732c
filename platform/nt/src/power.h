/* The power manager's records for tests and the other managers. */
#pragma once

#include "internal.h"

#include <string>
#include <vector>

namespace ntm {

void ResetPower();
/* Drops the per-IRP record when an IRP is freed. */
void ForgetPowerIrp(PIRP irp);

}  // namespace ntm
