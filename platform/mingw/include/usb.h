/*
 * The Windows drivers build's usb.h: the toolchain's header, and the documented USBD status
 * codes it lacks (the request-failed and no-memory codes a driver writes into a URB header).
 */
#pragma once

#include_next <usb.h>

#ifndef USBD_STATUS_NO_MEMORY
#define USBD_STATUS_NO_MEMORY ((USBD_STATUS)0x80000100L)
#endif
#ifndef USBD_STATUS_REQUEST_FAILED
#define USBD_STATUS_REQUEST_FAILED ((USBD_STATUS)0x80000500L)
#endif
