/*
 * The probe of an MDL's pages. MmProbeAndLockPages raises an exception when the pages cannot
 * be locked; a driver built without exception handling calls this routine instead, which locks
 * the pages as MmProbeAndLockPages does and returns the exception's code in place of raising it
 * (STATUS_SUCCESS once locked). The same declaration serves the Windows build (a source of its
 * own, built with structured exception handling) and the kernel model.
 */
#pragma once

#include <wdm.h>

extern "C" {

/* Up to DISPATCH_LEVEL (PASSIVE_LEVEL for pageable memory), as MmProbeAndLockPages. */
NTSTATUS NTAPI QM71_ProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);

}  /* extern "C" */
