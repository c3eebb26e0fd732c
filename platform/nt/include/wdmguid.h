/* GUIDs of the Plug and Play bus types the drivers report or compare. */
#include "ntdef.h"

#ifdef DEFINE_GUID
/* PNP_BUS_INFORMATION.BusTypeGuid of a device on a USB bus */
DEFINE_GUID(GUID_BUS_TYPE_USB, 0x9D7DEBBC, 0xC85D, 0x11D1, 0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A);
#endif
