/* The Win32 model's windows.h: base types from the kernel model, then the kernel32 API. */
#pragma once

#include <ntdef.h>

#include "winerror.h"
#include "winbase.h"
#include "winioctl.h"
