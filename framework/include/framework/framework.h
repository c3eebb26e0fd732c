/* Everything a driver built on the framework includes. */
#pragma once

#include "binding.h"
#include "descriptor.h"
#include "descriptors.h"
#include "device.h"
#include "dispatch.h"
#include "extension.h"
#include "io_references.h"
#include "parameters.h"
#include "pnp.h"
#include "power.h"
#include "selective_suspend.h"
#include "strings.h"
#include "sync_calls.h"
#include "timer.h"
#include "trace_ring.h"
#include "usb_requests.h"
