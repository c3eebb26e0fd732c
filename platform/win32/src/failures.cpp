/*
 * Injected failures of Win32 routines, on the kernel model's one mechanism: a routine's failure is
 * injected by name, and the status slot of the injection carries the Win32 error it reports.
 */
#include "w32internal.h"

#include "faults.h"

#include <ntmodel/model.h>

namespace w32 {

bool InjectedFailure(const char *routine, DWORD *error, const std::vector<std::u16string> &subjects)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!ntm::ShouldFailCall(routine, &status, subjects.empty() ? std::vector<std::u16string>{u""} : subjects))
        return false;
    *error = (DWORD)status;
    return true;
}

void FailCall(const std::string &routine, int nth, DWORD error, const std::u16string &match)
{
    ntm::InjectFailure(routine, nth, (NTSTATUS)error, match);
}

void FailAllCalls(const std::string &routine, DWORD error, const std::u16string &match)
{
    ntm::InjectFailureAlways(routine, (NTSTATUS)error, match);
}

}  // namespace w32
