/*
 * The Windows form of QM71_ProbeAndLockPages: the exception MmProbeAndLockPages raises for pages
 * it cannot lock is caught and its code returned. Built with clang's structured exception
 * handling for the drivers' target (mingw-w64's GCC has none) and linked into an image as an
 * object; the handler routine comes from ntoskrnl.
 */
#include <qm71probe.h>

extern "C" NTSTATUS NTAPI QM71_ProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                 LOCK_OPERATION Operation)
{
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        MmProbeAndLockPages(MemoryDescriptorList, AccessMode, Operation);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}
