/* The Win32 model's windows.h: base types from the kernel model, then the Win32 API. */
#pragma once

#include <ntdef.h>

#include "windef.h"
#include "winerror.h"
#include "winbase.h"
#include "winioctl.h"
#include "winnls.h"
#include "winreg.h"
#include "winuser.h"
#include "wingdi.h"
#include "winver.h"
