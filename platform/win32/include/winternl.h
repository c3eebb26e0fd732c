/* The Win32 model's winternl.h: the ntdll routine an application asks for the NTSTATUS behind the
 * last error. */
#pragma once

#include <ntdef.h>

extern "C" {

/* The NTSTATUS that the calling thread's last failed call was mapped from (set with its last
 * error; SetLastError leaves it). */
NTSTATUS NTAPI RtlGetLastNtStatus(void);

}  /* extern "C" */
