/* USB 2.0 descriptors and requests: the model keeps them in usbspec.h. */
#pragma once

#include "usb100.h"
