/* The URB functions the hub PDO knows: minimum header Length, IRQL rule, handler. */
#include "urb_handlers.h"

namespace usbsim {

namespace {

constexpr USHORT kHeader = sizeof(struct _URB_HEADER);
constexpr USHORT kSelectConfigurationHead = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
constexpr USHORT kSelectInterface = offsetof(struct _URB_SELECT_INTERFACE, Interface) + 24;
constexpr USHORT kLegacyPipeRequest = 32;   // the old form; OsVersionCode 1 only
constexpr USHORT kControl = sizeof(struct _URB_CONTROL_TRANSFER);
constexpr USHORT kTransfer = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
constexpr USHORT kRequest = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);

const UrbFunctionEntry kUrbFunctions[] = {
    {URB_FUNCTION_SELECT_CONFIGURATION, "SELECT_CONFIGURATION", kSelectConfigurationHead, true, UrbSelectConfiguration},
    {URB_FUNCTION_SELECT_INTERFACE, "SELECT_INTERFACE", kSelectInterface, true, UrbSelectInterface},
    {URB_FUNCTION_ABORT_PIPE, "ABORT_PIPE", kLegacyPipeRequest, true, UrbPipeRequest},
    {URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL, "TAKE_FRAME_LENGTH_CONTROL", kHeader, false, UrbNotSupported},
    {URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL, "RELEASE_FRAME_LENGTH_CONTROL", kHeader, false, UrbNotSupported},
    {URB_FUNCTION_GET_FRAME_LENGTH, "GET_FRAME_LENGTH", kHeader, false, UrbNotSupported},
    {URB_FUNCTION_SET_FRAME_LENGTH, "SET_FRAME_LENGTH", kHeader, false, UrbNotSupported},
    {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, "GET_CURRENT_FRAME_NUMBER", sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER), false, UrbFrameNumber},
    {URB_FUNCTION_CONTROL_TRANSFER, "CONTROL_TRANSFER", kControl, false, UrbControlTransfer},
    {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, "BULK_OR_INTERRUPT_TRANSFER", kTransfer, false, UrbBulkOrInterrupt},
    {URB_FUNCTION_ISOCH_TRANSFER, "ISOCH_TRANSFER", kHeader, false, UrbNotSupported},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, "GET_DESCRIPTOR_FROM_DEVICE", kRequest, false, UrbDescriptor},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, "SET_DESCRIPTOR_TO_DEVICE", kRequest, false, UrbDescriptor},
    {URB_FUNCTION_SET_FEATURE_TO_DEVICE, "SET_FEATURE_TO_DEVICE", kRequest, false, UrbFeature},
    {URB_FUNCTION_SET_FEATURE_TO_INTERFACE, "SET_FEATURE_TO_INTERFACE", kRequest, false, UrbFeature},
    {URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, "SET_FEATURE_TO_ENDPOINT", kRequest, false, UrbFeature},
    {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, "CLEAR_FEATURE_TO_DEVICE", kRequest, false, UrbFeature},
    {URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, "CLEAR_FEATURE_TO_INTERFACE", kRequest, false, UrbFeature},
    {URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, "CLEAR_FEATURE_TO_ENDPOINT", kRequest, false, UrbFeature},
    {URB_FUNCTION_GET_STATUS_FROM_DEVICE, "GET_STATUS_FROM_DEVICE", kRequest, false, UrbGetStatus},
    {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, "GET_STATUS_FROM_INTERFACE", kRequest, false, UrbGetStatus},
    {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, "GET_STATUS_FROM_ENDPOINT", kRequest, false, UrbGetStatus},
    {URB_FUNCTION_VENDOR_DEVICE, "VENDOR_DEVICE", kRequest, false, UrbVendorOrClass},
    {URB_FUNCTION_VENDOR_INTERFACE, "VENDOR_INTERFACE", kRequest, false, UrbVendorOrClass},
    {URB_FUNCTION_VENDOR_ENDPOINT, "VENDOR_ENDPOINT", kRequest, false, UrbVendorOrClass},
    {URB_FUNCTION_CLASS_DEVICE, "CLASS_DEVICE", kRequest, false, UrbVendorOrClass},
    {URB_FUNCTION_CLASS_INTERFACE, "CLASS_INTERFACE", kRequest, false, UrbVendorOrClass},
    {URB_FUNCTION_CLASS_ENDPOINT, "CLASS_ENDPOINT", kRequest, false, UrbVendorOrClass},
    {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, "SYNC_RESET_PIPE_AND_CLEAR_STALL", kLegacyPipeRequest, true, UrbPipeRequest},
    {URB_FUNCTION_CLASS_OTHER, "CLASS_OTHER", kRequest, false, UrbVendorOrClass},
    {URB_FUNCTION_VENDOR_OTHER, "VENDOR_OTHER", kRequest, false, UrbVendorOrClass},
    {URB_FUNCTION_GET_STATUS_FROM_OTHER, "GET_STATUS_FROM_OTHER", kRequest, false, UrbGetStatus},
    {URB_FUNCTION_CLEAR_FEATURE_TO_OTHER, "CLEAR_FEATURE_TO_OTHER", kRequest, false, UrbFeature},
    {URB_FUNCTION_SET_FEATURE_TO_OTHER, "SET_FEATURE_TO_OTHER", kRequest, false, UrbFeature},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, "GET_DESCRIPTOR_FROM_ENDPOINT", kRequest, false, UrbDescriptor},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT, "SET_DESCRIPTOR_TO_ENDPOINT", kRequest, false, UrbDescriptor},
    {URB_FUNCTION_GET_CONFIGURATION, "GET_CONFIGURATION", kRequest, false, UrbGetConfiguration},
    {URB_FUNCTION_GET_INTERFACE, "GET_INTERFACE", kRequest, false, UrbGetInterface},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, "GET_DESCRIPTOR_FROM_INTERFACE", kRequest, false, UrbDescriptor},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE, "SET_DESCRIPTOR_TO_INTERFACE", kRequest, false, UrbDescriptor},
    {URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR, "GET_MS_FEATURE_DESCRIPTOR", kHeader, false, UrbNotSupported},
    {URB_FUNCTION_SYNC_RESET_PIPE, "SYNC_RESET_PIPE", kLegacyPipeRequest, true, UrbPipeRequest},
    {URB_FUNCTION_SYNC_CLEAR_STALL, "SYNC_CLEAR_STALL", kLegacyPipeRequest, true, UrbPipeRequest},
    {URB_FUNCTION_CONTROL_TRANSFER_EX, "CONTROL_TRANSFER_EX", sizeof(struct _URB_CONTROL_TRANSFER_EX), false, UrbControlTransfer},
    {URB_FUNCTION_OPEN_STATIC_STREAMS, "OPEN_STATIC_STREAMS", kHeader, false, UrbNotSupported},
    {URB_FUNCTION_CLOSE_STATIC_STREAMS, "CLOSE_STATIC_STREAMS", kHeader, false, UrbNotSupported},
    {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER_USING_CHAINED_MDL, "BULK_OR_INTERRUPT_TRANSFER_USING_CHAINED_MDL", kHeader, false, UrbNotSupported},
    {URB_FUNCTION_ISOCH_TRANSFER_USING_CHAINED_MDL, "ISOCH_TRANSFER_USING_CHAINED_MDL", kHeader, false, UrbNotSupported},
    {URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS, "GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS", kHeader, false, UrbNotSupported},
};

}  // namespace

const UrbFunctionEntry *FindUrbFunction(USHORT function)
{
    for (const UrbFunctionEntry &e : kUrbFunctions) {
        if (e.function == function)
            return &e;
    }
    return nullptr;
}

}  // namespace usbsim
