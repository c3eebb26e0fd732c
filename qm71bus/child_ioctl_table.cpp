/* The child's internal device-control codes, sorted by code: what each one runs. */
#include "bus.h"

// Routes a child's internal control requests: ORVACDCBUS_ChildInternalIoctl searches these rows by
// halving, so a row out of ascending order can hide others, and a count larger than the rows
// leaves zeroed entries that break the order at the end. For 0x222807 the probes are entries 9,
// 14, 12 and 13. Order is judged without the access bits, but a hit must match the whole code, or
// the request goes to ORVACDCBUS_ForwardHubRequest like an unlisted one. The
// ORVACDCBUS_InvalidParameter rows therefore matter: without them those codes would be forwarded
// instead of refused.
const ChildIoctlEntry ChildIoctlTable[CHILD_IOCTL_COUNT] = {
    {IOCTL_INTERNAL_USB_SUBMIT_URB, ORVACDCBUS_SubmitChildUrb},                       /* 0x220003 */
    {IOCTL_INTERNAL_USB_RESET_PORT, ORVACDCBUS_IgnoreResetPort},                      /* 0x220007 */
    {IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, ORVACDCBUS_ForwardHubRequest},               /* 0x22000F */
    {IOCTL_INTERNAL_USB_GET_PORT_STATUS, ORVACDCBUS_ForwardHubRequest},               /* 0x220013 */
    {IOCTL_INTERNAL_USB_ENABLE_PORT, ORVACDCBUS_InvalidParameter},                    /* 0x220017 */
    {IOCTL_INTERNAL_USB_GET_HUB_COUNT, ORVACDCBUS_ForwardHubRequest},                 /* 0x22001B */
    {IOCTL_INTERNAL_USB_CYCLE_PORT, ORVACDCBUS_InvalidParameter},                     /* 0x22001F */
    {IOCTL_INTERNAL_USB_GET_HUB_NAME, ORVACDCBUS_ForwardHubRequest},                  /* 0x220020 */
    {IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, ORVACDCBUS_SubmitChildIdle},        /* 0x220027 */
    {IOCTL_INTERNAL_USB_GET_BUS_INFO, ORVACDCBUS_ForwardHubRequest},                  /* 0x220420 */
    {IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, ORVACDCBUS_ForwardHubRequest},           /* 0x220424 */
    {IOCTL_INTERNAL_USB_GET_BUSGUID_INFO, ORVACDCBUS_ForwardHubRequest},              /* 0x220428 */
    {IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, ORVACDCBUS_ForwardHubRequest},           /* 0x22042C */
    {IOCTL_CHILD_CYCLE_PORT, ORVACDCBUS_CyclePortPrivate},                            /* 0x222807 */
    {IOCTL_CHILD_GET_CONFIGURATION_DESCRIPTOR, ORVACDCBUS_GetFullConfiguration},      /* 0x22280B */
    {IOCTL_CHILD_PRIVATE_A03, ORVACDCBUS_InvalidParameter},                           /* 0x22280F */
    {IOCTL_CHILD_PRIVATE_A04, ORVACDCBUS_InvalidParameter},                           /* 0x222813 */
    {IOCTL_CHILD_PRIVATE_A05, ORVACDCBUS_InvalidParameter},                           /* 0x222817 */
};
