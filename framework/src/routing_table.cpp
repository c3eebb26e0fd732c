/* RoutingThunk: the routing entry of each major function code, IRP_MJ_CREATE (0) to IRP_MJ_PNP (27). */
#include <framework/dispatch.h>

extern "C" const PDRIVER_DISPATCH RoutingThunk[FRAMEWORK_MAJOR_COUNT] = {
    ORVAUSB_RouteMajor00, /* IRP_MJ_CREATE */
    ORVAUSB_RouteMajor01, /* IRP_MJ_CREATE_NAMED_PIPE */
    ORVAUSB_RouteMajor02, /* IRP_MJ_CLOSE */
    ORVAUSB_RouteMajor03, /* IRP_MJ_READ */
    ORVAUSB_RouteMajor04, /* IRP_MJ_WRITE */
    ORVAUSB_RouteMajor05, /* IRP_MJ_QUERY_INFORMATION */
    ORVAUSB_RouteMajor06, /* IRP_MJ_SET_INFORMATION */
    ORVAUSB_RouteMajor07, /* IRP_MJ_QUERY_EA */
    ORVAUSB_RouteMajor08, /* IRP_MJ_SET_EA */
    ORVAUSB_RouteMajor09, /* IRP_MJ_FLUSH_BUFFERS */
    ORVAUSB_RouteMajor10, /* IRP_MJ_QUERY_VOLUME_INFORMATION */
    ORVAUSB_RouteMajor11, /* IRP_MJ_SET_VOLUME_INFORMATION */
    ORVAUSB_RouteMajor12, /* IRP_MJ_DIRECTORY_CONTROL */
    ORVAUSB_RouteMajor13, /* IRP_MJ_FILE_SYSTEM_CONTROL */
    ORVAUSB_RouteMajor14, /* IRP_MJ_DEVICE_CONTROL */
    ORVAUSB_RouteMajor15, /* IRP_MJ_INTERNAL_DEVICE_CONTROL */
    ORVAUSB_RouteMajor16, /* IRP_MJ_SHUTDOWN */
    ORVAUSB_RouteMajor17, /* IRP_MJ_LOCK_CONTROL */
    ORVAUSB_RouteMajor18, /* IRP_MJ_CLEANUP */
    ORVAUSB_RouteMajor19, /* IRP_MJ_CREATE_MAILSLOT */
    ORVAUSB_RouteMajor20, /* IRP_MJ_QUERY_SECURITY */
    ORVAUSB_RouteMajor21, /* IRP_MJ_SET_SECURITY */
    ORVAUSB_RouteMajor22, /* IRP_MJ_POWER */
    ORVAUSB_RouteMajor23, /* IRP_MJ_SYSTEM_CONTROL */
    ORVAUSB_RouteMajor24, /* IRP_MJ_DEVICE_CHANGE */
    ORVAUSB_RouteMajor25, /* IRP_MJ_QUERY_QUOTA */
    ORVAUSB_RouteMajor26, /* IRP_MJ_SET_QUOTA */
    ORVAUSB_RouteMajor27, /* IRP_MJ_PNP */
};
