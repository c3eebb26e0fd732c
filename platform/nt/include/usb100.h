/* USB 1.x descriptors and requests: the model keeps them in usbspec.h. */
#pragma once

#include "usbspec.h"
