/* Injected failures of named routines, checked by the routines that support them. */
#pragma once

#include "internal.h"

namespace ntm {

/* True when this call of routine is to fail; *status receives the status to return. */
bool ShouldFailCall(const char *routine, NTSTATUS *status, const std::u16string &subject = std::u16string());

}  // namespace ntm
