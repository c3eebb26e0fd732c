/* The URB functions a child takes, indexed by function: the least header length the URB must
 * have, its flags (S: serialized, P: passive level, N: not in a chain) and its handler. */
#include "bus.h"

namespace {

constexpr ULONG S = CHILD_URB_SERIALIZED;
constexpr ULONG P = CHILD_URB_PASSIVE;
constexpr ULONG N = CHILD_URB_NOT_LINKED;

}  // namespace

const ChildUrbEntry ChildUrbTable[CHILD_URB_FUNCTION_COUNT] = {
    {40, S | P | N, ORVACDCBUS_UrbSelectConfiguration},     /* 0x00 SELECT_CONFIGURATION */
    {56, S | P | N, ORVACDCBUS_UrbSelectInterface},         /* 0x01 SELECT_INTERFACE */
    {40, P | N, ORVACDCBUS_UrbAbortPipe},                   /* 0x02 ABORT_PIPE */
    {24, N, NULL},                                          /* 0x03 TAKE_FRAME_LENGTH_CONTROL */
    {24, N, NULL},                                          /* 0x04 RELEASE_FRAME_LENGTH_CONTROL */
    {32, N, NULL},                                          /* 0x05 GET_FRAME_LENGTH */
    {32, N, NULL},                                          /* 0x06 SET_FRAME_LENGTH */
    {32, N, NULL},                                          /* 0x07 GET_CURRENT_FRAME_NUMBER */
    {136, 0, NULL},                                         /* 0x08 CONTROL_TRANSFER */
    {128, 0, NULL},                                         /* 0x09 BULK_OR_INTERRUPT_TRANSFER */
    {152, 0, NULL},                                         /* 0x0A ISOCH_TRANSFER */
    {136, S, ORVACDCBUS_UrbGetDescriptor},                  /* 0x0B GET_DESCRIPTOR_FROM_DEVICE */
    {136, S, ORVACDCBUS_UrbRefuseDescriptorWrite},          /* 0x0C SET_DESCRIPTOR_TO_DEVICE */
    {136, S, ORVACDCBUS_UrbRefuseDescriptorWrite},          /* 0x0D SET_FEATURE_TO_DEVICE */
    {136, S, NULL},                                         /* 0x0E SET_FEATURE_TO_INTERFACE */
    {136, S, NULL},                                         /* 0x0F SET_FEATURE_TO_ENDPOINT */
    {136, S, NULL},                                         /* 0x10 CLEAR_FEATURE_TO_DEVICE */
    {136, S, NULL},                                         /* 0x11 CLEAR_FEATURE_TO_INTERFACE */
    {136, S, NULL},                                         /* 0x12 CLEAR_FEATURE_TO_ENDPOINT */
    {136, S, NULL},                                         /* 0x13 GET_STATUS_FROM_DEVICE */
    {136, S, NULL},                                         /* 0x14 GET_STATUS_FROM_INTERFACE */
    {136, S, NULL},                                         /* 0x15 GET_STATUS_FROM_ENDPOINT */
    {24, 0, NULL},                                          /* 0x16 (reserved) */
    {136, S, NULL},                                         /* 0x17 VENDOR_DEVICE */
    {136, S, ORVACDCBUS_UrbVendorInterface},                /* 0x18 VENDOR_INTERFACE */
    {136, S, NULL},                                         /* 0x19 VENDOR_ENDPOINT */
    {136, S, NULL},                                         /* 0x1A CLASS_DEVICE */
    {136, S, ORVACDCBUS_UrbClassInterface},                 /* 0x1B CLASS_INTERFACE */
    {136, S, NULL},                                         /* 0x1C CLASS_ENDPOINT */
    {24, 0, NULL},                                          /* 0x1D (reserved) */
    {40, P | N, NULL},                                      /* 0x1E SYNC_RESET_PIPE_AND_CLEAR_STALL */
    {136, S, NULL},                                         /* 0x1F CLASS_OTHER */
    {136, S, NULL},                                         /* 0x20 VENDOR_OTHER */
    {136, S, NULL},                                         /* 0x21 GET_STATUS_FROM_OTHER */
    {136, S, NULL},                                         /* 0x22 CLEAR_FEATURE_TO_OTHER */
    {136, S, NULL},                                         /* 0x23 SET_FEATURE_TO_OTHER */
    {136, S, NULL},                                         /* 0x24 GET_DESCRIPTOR_FROM_ENDPOINT */
    {136, S, NULL},                                         /* 0x25 SET_DESCRIPTOR_TO_ENDPOINT */
    {136, S, ORVACDCBUS_UrbGetConfiguration},               /* 0x26 GET_CONFIGURATION */
    {136, S, NULL},                                         /* 0x27 GET_INTERFACE */
    {136, S, NULL},                                         /* 0x28 GET_DESCRIPTOR_FROM_INTERFACE */
    {136, S, NULL},                                         /* 0x29 SET_DESCRIPTOR_TO_INTERFACE */
};
