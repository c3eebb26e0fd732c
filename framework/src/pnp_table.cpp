/*
 * The minor functions the Plug and Play handlers act on, and the row that handles each; every
 * other minor function is passed down unchanged. The legacy table (OsVersionCode 1) has the
 * old numbering's two device power requests and no surprise removal, query-ID or
 * device-state rows (its 0x17 is the device power request).
 */
#include "pnp_internal.h"

const PnpMinorRow PnpMinorTable[] = {
    {IRP_MN_START_DEVICE, HandleStartRequest},                      /* START_DEVICE */
    {IRP_MN_QUERY_STOP_DEVICE, HandleQueryStopRequest},             /* QUERY_STOP_DEVICE */
    {IRP_MN_CANCEL_STOP_DEVICE, HandleCancelStopRequest},           /* CANCEL_STOP_DEVICE */
    {IRP_MN_STOP_DEVICE, HandleStopRequest},                        /* STOP_DEVICE */
    {IRP_MN_QUERY_REMOVE_DEVICE, HandleQueryRemoveRequest},         /* QUERY_REMOVE_DEVICE */
    {IRP_MN_CANCEL_REMOVE_DEVICE, HandleCancelRemoveRequest},       /* CANCEL_REMOVE_DEVICE */
    {IRP_MN_SURPRISE_REMOVAL, HandleSurpriseRemovalRequest},        /* SURPRISE_REMOVAL */
    {IRP_MN_REMOVE_DEVICE, HandleRemoveRequest},                    /* REMOVE_DEVICE */
    {IRP_MN_QUERY_DEVICE_RELATIONS, HandleQueryRelationsRequest},   /* QUERY_DEVICE_RELATIONS */
    {IRP_MN_QUERY_INTERFACE, HandleQueryInterfaceRequest},          /* QUERY_INTERFACE */
    {IRP_MN_QUERY_CAPABILITIES, HandleQueryCapabilitiesRequest},    /* QUERY_CAPABILITIES */
    {IRP_MN_QUERY_ID, HandleQueryIdRequest},                        /* QUERY_ID */
    {IRP_MN_QUERY_PNP_DEVICE_STATE, HandleQueryDeviceStateRequest}, /* QUERY_PNP_DEVICE_STATE */
};
const ULONG PnpMinorTableCount = sizeof PnpMinorTable / sizeof PnpMinorTable[0];

const PnpMinorRow LegacyPnpMinorTable[] = {
    {IRP_MN_START_DEVICE, HandleStartRequest},                          /* START_DEVICE */
    {IRP_MN_QUERY_STOP_DEVICE, HandleQueryStopRequest},                 /* QUERY_STOP_DEVICE */
    {IRP_MN_CANCEL_STOP_DEVICE, HandleCancelStopRequest},               /* CANCEL_STOP_DEVICE */
    {IRP_MN_STOP_DEVICE, HandleStopRequest},                            /* STOP_DEVICE */
    {IRP_MN_QUERY_REMOVE_DEVICE, HandleQueryRemoveRequest},             /* QUERY_REMOVE_DEVICE */
    {IRP_MN_CANCEL_REMOVE_DEVICE, HandleCancelRemoveRequest},           /* CANCEL_REMOVE_DEVICE */
    {IRP_MN_REMOVE_DEVICE, HandleLegacyRemoveRequest},                  /* REMOVE_DEVICE */
    {IRP_MN_QUERY_DEVICE_RELATIONS, HandleQueryRelationsRequest},       /* QUERY_DEVICE_RELATIONS */
    {IRP_MN_QUERY_INTERFACE, HandleQueryInterfaceRequest},              /* QUERY_INTERFACE */
    {IRP_MN_QUERY_CAPABILITIES, HandleLegacyQueryCapabilitiesRequest},  /* QUERY_CAPABILITIES */
    {PNP_LEGACY_DEVICE_POWER, HandleLegacyDevicePowerRequest},          /* device power, old numbering */
    {PNP_LEGACY_SET_POWER, HandleLegacySetPowerRequest},                /* set power, old numbering */
};
const ULONG LegacyPnpMinorTableCount = sizeof LegacyPnpMinorTable / sizeof LegacyPnpMinorTable[0];
