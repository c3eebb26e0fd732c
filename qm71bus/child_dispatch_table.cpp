/* The child dispatch table: what each major function of a child device runs. */
#include "bus.h"

const PDRIVER_DISPATCH ChildDispatchTable[FRAMEWORK_MAJOR_COUNT] = {
    ORVACDCBUS_RefuseRequest,          /* 0x00 IRP_MJ_CREATE */
    ORVACDCBUS_ForwardToParent,        /* 0x01 IRP_MJ_CREATE_NAMED_PIPE */
    ORVACDCBUS_ForwardToParent,        /* 0x02 IRP_MJ_CLOSE */
    ORVACDCBUS_ForwardToParent,        /* 0x03 IRP_MJ_READ */
    ORVACDCBUS_ForwardToParent,        /* 0x04 IRP_MJ_WRITE */
    ORVACDCBUS_ForwardToParent,        /* 0x05 IRP_MJ_QUERY_INFORMATION */
    ORVACDCBUS_ForwardToParent,        /* 0x06 IRP_MJ_SET_INFORMATION */
    ORVACDCBUS_ForwardToParent,        /* 0x07 IRP_MJ_QUERY_EA */
    ORVACDCBUS_ForwardToParent,        /* 0x08 IRP_MJ_SET_EA */
    ORVACDCBUS_ForwardToParent,        /* 0x09 IRP_MJ_FLUSH_BUFFERS */
    ORVACDCBUS_ForwardToParent,        /* 0x0A IRP_MJ_QUERY_VOLUME_INFORMATION */
    ORVACDCBUS_ForwardToParent,        /* 0x0B IRP_MJ_SET_VOLUME_INFORMATION */
    ORVACDCBUS_ForwardToParent,        /* 0x0C IRP_MJ_DIRECTORY_CONTROL */
    ORVACDCBUS_ForwardToParent,        /* 0x0D IRP_MJ_FILE_SYSTEM_CONTROL */
    ORVACDCBUS_ChildDeviceControl,     /* 0x0E IRP_MJ_DEVICE_CONTROL */
    ORVACDCBUS_ChildInternalIoctl,     /* 0x0F IRP_MJ_INTERNAL_DEVICE_CONTROL */
    ORVACDCBUS_ForwardToParent,        /* 0x10 IRP_MJ_SHUTDOWN */
    ORVACDCBUS_ForwardToParent,        /* 0x11 IRP_MJ_LOCK_CONTROL */
    ORVACDCBUS_ForwardToParent,        /* 0x12 IRP_MJ_CLEANUP */
    ORVACDCBUS_ForwardToParent,        /* 0x13 IRP_MJ_CREATE_MAILSLOT */
    ORVACDCBUS_ForwardToParent,        /* 0x14 IRP_MJ_QUERY_SECURITY */
    ORVACDCBUS_ForwardToParent,        /* 0x15 IRP_MJ_SET_SECURITY */
    ORVACDCBUS_ChildPower,             /* 0x16 IRP_MJ_POWER */
    ORVACDCBUS_ForwardToParent,        /* 0x17 IRP_MJ_SYSTEM_CONTROL */
    ORVACDCBUS_ForwardToParent,        /* 0x18 IRP_MJ_DEVICE_CHANGE */
    ORVACDCBUS_ForwardToParent,        /* 0x19 IRP_MJ_QUERY_QUOTA */
    ORVACDCBUS_ForwardToParent,        /* 0x1A IRP_MJ_SET_QUOTA */
    ORVACDCBUS_ChildPnp,               /* 0x1B IRP_MJ_PNP */
};
