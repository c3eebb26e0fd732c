/* The USB driver interface: URBs (usb.h) and the hub's control codes (usbioctl.h). */
#pragma once

#include "usb.h"
#include "usbioctl.h"
