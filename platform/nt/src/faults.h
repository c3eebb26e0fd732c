/* Injected failures of named routines, checked by the routines that support them. */
#pragma once

#include "internal.h"

#include <vector>

namespace ntm {

/* True when this call of routine is to fail; *status receives the status to return. */
bool ShouldFailCall(const char *routine, NTSTATUS *status, const std::u16string &subject = std::u16string());
/* The same with several subjects (a key path and value names): a match on any of them counts. */
bool ShouldFailCall(const char *routine, NTSTATUS *status, const std::vector<std::u16string> &subjects);
/* Clears the injected failures of the named routines only. */
void ClearInjectedFailures(const std::vector<std::string> &routines);

}  // namespace ntm
