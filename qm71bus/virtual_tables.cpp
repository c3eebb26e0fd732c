/* The virtual children's tables: their dispatch table, their internal device-control codes and
 * the URB functions they answer; and the bus type they report. */
#include "bus.h"

namespace {

constexpr ULONG N = CHILD_URB_NOT_LINKED;

}  // namespace

/* {829F33B5-4A97-49B2-9DC4-6A6532DDE7AF} */
const GUID VirtualBusTypeGuid = {0x829F33B5, 0x4A97, 0x49B2, {0x9D, 0xC4, 0x6A, 0x65, 0x32, 0xDD, 0xE7, 0xAF}};

const PDRIVER_DISPATCH VirtualDispatchTable[FRAMEWORK_MAJOR_COUNT] = {
    ORVACDCBUS_VirtualDefault,         /* 0x00 IRP_MJ_CREATE */
    ORVACDCBUS_VirtualDefault,         /* 0x01 IRP_MJ_CREATE_NAMED_PIPE */
    ORVACDCBUS_VirtualDefault,         /* 0x02 IRP_MJ_CLOSE */
    ORVACDCBUS_VirtualDefault,         /* 0x03 IRP_MJ_READ */
    ORVACDCBUS_VirtualDefault,         /* 0x04 IRP_MJ_WRITE */
    ORVACDCBUS_VirtualDefault,         /* 0x05 IRP_MJ_QUERY_INFORMATION */
    ORVACDCBUS_VirtualDefault,         /* 0x06 IRP_MJ_SET_INFORMATION */
    ORVACDCBUS_VirtualDefault,         /* 0x07 IRP_MJ_QUERY_EA */
    ORVACDCBUS_VirtualDefault,         /* 0x08 IRP_MJ_SET_EA */
    ORVACDCBUS_VirtualDefault,         /* 0x09 IRP_MJ_FLUSH_BUFFERS */
    ORVACDCBUS_VirtualDefault,         /* 0x0A IRP_MJ_QUERY_VOLUME_INFORMATION */
    ORVACDCBUS_VirtualDefault,         /* 0x0B IRP_MJ_SET_VOLUME_INFORMATION */
    ORVACDCBUS_VirtualDefault,         /* 0x0C IRP_MJ_DIRECTORY_CONTROL */
    ORVACDCBUS_VirtualDefault,         /* 0x0D IRP_MJ_FILE_SYSTEM_CONTROL */
    ORVACDCBUS_VirtualDeviceControl,   /* 0x0E IRP_MJ_DEVICE_CONTROL */
    ORVACDCBUS_VirtualInternalIoctl,   /* 0x0F IRP_MJ_INTERNAL_DEVICE_CONTROL */
    ORVACDCBUS_VirtualDefault,         /* 0x10 IRP_MJ_SHUTDOWN */
    ORVACDCBUS_VirtualDefault,         /* 0x11 IRP_MJ_LOCK_CONTROL */
    ORVACDCBUS_VirtualDefault,         /* 0x12 IRP_MJ_CLEANUP */
    ORVACDCBUS_VirtualDefault,         /* 0x13 IRP_MJ_CREATE_MAILSLOT */
    ORVACDCBUS_VirtualDefault,         /* 0x14 IRP_MJ_QUERY_SECURITY */
    ORVACDCBUS_VirtualDefault,         /* 0x15 IRP_MJ_SET_SECURITY */
    ORVACDCBUS_VirtualPower,           /* 0x16 IRP_MJ_POWER */
    ORVACDCBUS_VirtualDefault,         /* 0x17 IRP_MJ_SYSTEM_CONTROL */
    ORVACDCBUS_VirtualDefault,         /* 0x18 IRP_MJ_DEVICE_CHANGE */
    ORVACDCBUS_VirtualDefault,         /* 0x19 IRP_MJ_QUERY_QUOTA */
    ORVACDCBUS_VirtualDefault,         /* 0x1A IRP_MJ_SET_QUOTA */
    ORVACDCBUS_VirtualPnp,             /* 0x1B IRP_MJ_PNP */
};

const ChildIoctlEntry VirtualIoctlTable[CHILD_IOCTL_COUNT] = {
    {IOCTL_INTERNAL_USB_SUBMIT_URB, ORVACDCBUS_VirtualSubmitUrb},                  /* 0x220003 */
    {IOCTL_INTERNAL_USB_RESET_PORT, ORVACDCBUS_IgnoreResetPort},                   /* 0x220007 */
    {IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, ORVACDCBUS_VirtualUnsupported},           /* 0x22000F */
    {IOCTL_INTERNAL_USB_GET_PORT_STATUS, ORVACDCBUS_VirtualUnsupported},           /* 0x220013 */
    {IOCTL_INTERNAL_USB_ENABLE_PORT, ORVACDCBUS_VirtualUnsupported},               /* 0x220017 */
    {IOCTL_INTERNAL_USB_GET_HUB_COUNT, ORVACDCBUS_VirtualUnsupported},             /* 0x22001B */
    {IOCTL_INTERNAL_USB_CYCLE_PORT, ORVACDCBUS_VirtualUnsupported},                /* 0x22001F */
    {IOCTL_INTERNAL_USB_GET_HUB_NAME, ORVACDCBUS_VirtualUnsupported},              /* 0x220020 */
    {IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, ORVACDCBUS_IgnoreResetPort},     /* 0x220027, nothing held */
    {IOCTL_INTERNAL_USB_GET_BUS_INFO, ORVACDCBUS_VirtualUnsupported},              /* 0x220420 */
    {IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, ORVACDCBUS_VirtualUnsupported},       /* 0x220424 */
    {IOCTL_INTERNAL_USB_GET_BUSGUID_INFO, ORVACDCBUS_VirtualUnsupported},          /* 0x220428 */
    {IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, ORVACDCBUS_VirtualUnsupported},       /* 0x22042C */
    {IOCTL_CHILD_CYCLE_PORT, ORVACDCBUS_VirtualUnsupported},                       /* 0x222807 */
    {IOCTL_CHILD_GET_CONFIGURATION_DESCRIPTOR, ORVACDCBUS_VirtualUnsupported},     /* 0x22280B */
    {IOCTL_CHILD_PRIVATE_A03, ORVACDCBUS_VirtualUnsupported},                      /* 0x22280F */
    {IOCTL_CHILD_PRIVATE_A04, ORVACDCBUS_VirtualUnsupported},                      /* 0x222813 */
    {IOCTL_CHILD_PRIVATE_A05, ORVACDCBUS_VirtualUnsupported},                      /* 0x222817 */
};

const ChildUrbEntry VirtualUrbTable[CHILD_URB_FUNCTION_COUNT] = {
    {40, N, ORVACDCBUS_VirtualSelectConfiguration},     /* 0x00 SELECT_CONFIGURATION */
    {56, N, ORVACDCBUS_VirtualSelectInterface},         /* 0x01 SELECT_INTERFACE */
    {40, N, ORVACDCBUS_VirtualAbortPipe},               /* 0x02 ABORT_PIPE */
    {24, N, ORVACDCBUS_VirtualRefuseUrb},               /* 0x03 TAKE_FRAME_LENGTH_CONTROL */
    {24, N, ORVACDCBUS_VirtualRefuseUrb},               /* 0x04 RELEASE_FRAME_LENGTH_CONTROL */
    {32, N, ORVACDCBUS_VirtualRefuseUrb},               /* 0x05 GET_FRAME_LENGTH */
    {32, N, ORVACDCBUS_VirtualRefuseUrb},               /* 0x06 SET_FRAME_LENGTH */
    {32, N, ORVACDCBUS_VirtualRefuseUrb},               /* 0x07 GET_CURRENT_FRAME_NUMBER */
    {136, 0, ORVACDCBUS_VirtualTransfer},               /* 0x08 CONTROL_TRANSFER */
    {128, 0, ORVACDCBUS_VirtualTransfer},               /* 0x09 BULK_OR_INTERRUPT_TRANSFER */
    {152, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x0A ISOCH_TRANSFER */
    {136, 0, ORVACDCBUS_VirtualGetDescriptor},          /* 0x0B GET_DESCRIPTOR_FROM_DEVICE */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x0C SET_DESCRIPTOR_TO_DEVICE */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x0D SET_FEATURE_TO_DEVICE */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x0E SET_FEATURE_TO_INTERFACE */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x0F SET_FEATURE_TO_ENDPOINT */
    {136, 0, ORVACDCBUS_VirtualSucceed},                /* 0x10 CLEAR_FEATURE_TO_DEVICE */
    {136, 0, ORVACDCBUS_VirtualSucceed},                /* 0x11 CLEAR_FEATURE_TO_INTERFACE */
    {136, 0, ORVACDCBUS_VirtualSucceed},                /* 0x12 CLEAR_FEATURE_TO_ENDPOINT */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x13 GET_STATUS_FROM_DEVICE */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x14 GET_STATUS_FROM_INTERFACE */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x15 GET_STATUS_FROM_ENDPOINT */
    {24, 0, NULL},                                      /* 0x16 (reserved) */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x17 VENDOR_DEVICE */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x18 VENDOR_INTERFACE */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x19 VENDOR_ENDPOINT */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x1A CLASS_DEVICE */
    {136, 0, ORVACDCBUS_VirtualClassInterface},         /* 0x1B CLASS_INTERFACE */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x1C CLASS_ENDPOINT */
    {24, 0, NULL},                                      /* 0x1D (reserved) */
    {40, N, ORVACDCBUS_VirtualSucceed},                 /* 0x1E SYNC_RESET_PIPE_AND_CLEAR_STALL */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x1F CLASS_OTHER */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x20 VENDOR_OTHER */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x21 GET_STATUS_FROM_OTHER */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x22 CLEAR_FEATURE_TO_OTHER */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x23 SET_FEATURE_TO_OTHER */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x24 GET_DESCRIPTOR_FROM_ENDPOINT */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x25 SET_DESCRIPTOR_TO_ENDPOINT */
    {136, 0, ORVACDCBUS_VirtualGetConfiguration},       /* 0x26 GET_CONFIGURATION */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x27 GET_INTERFACE */
    {136, 0, ORVACDCBUS_VirtualGetInterfaceDescriptor}, /* 0x28 GET_DESCRIPTOR_FROM_INTERFACE */
    {136, 0, ORVACDCBUS_VirtualRefuseUrb},              /* 0x29 SET_DESCRIPTOR_TO_INTERFACE */
};
