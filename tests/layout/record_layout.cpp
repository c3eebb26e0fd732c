/*
 * Compile-time checks of the x64 records and constants that cross from a
 * driver to the device, another driver or an application. The file compiles
 * against the model's headers (native build) and against the cross
 * toolchain's headers (Windows build), so both sets must agree with the
 * documented layouts and values below.
 */
#include <ntddk.h>
#include <usb.h>
#include <usbdi.h>
#include <usbioctl.h>
#include <usbdlib.h>
#include <ntddser.h>

static_assert(sizeof(void *) == 8, "x64 layouts");
static_assert(sizeof(ULONG) == 4 && sizeof(WCHAR) == 2 && sizeof(LONG) == 4, "Windows widths");

/* A declaration has the documented signature: comparing it with a pointer of that
 * type is ill-formed otherwise. Unevaluated, so imported routines are fine. */
#define SAME_SIGNATURE(fn, type) (sizeof(&fn == (type)0) != 0)

/* ===================== Kernel records ===================== */

static_assert(sizeof(IO_STATUS_BLOCK) == 16, "IO_STATUS_BLOCK size");
static_assert(offsetof(IO_STATUS_BLOCK, Information) == 8, "IO_STATUS_BLOCK.Information");

static_assert(sizeof(IRP) == 0xd0, "IRP size");
static_assert(offsetof(IRP, MdlAddress) == 0x08, "IRP.MdlAddress");
static_assert(offsetof(IRP, Flags) == 0x10, "IRP.Flags");
static_assert(offsetof(IRP, AssociatedIrp.SystemBuffer) == 0x18, "IRP.AssociatedIrp.SystemBuffer");
static_assert(offsetof(IRP, IoStatus) == 0x30, "IRP.IoStatus");
static_assert(offsetof(IRP, RequestorMode) == 0x40, "IRP.RequestorMode");
static_assert(offsetof(IRP, PendingReturned) == 0x41, "IRP.PendingReturned");
static_assert(offsetof(IRP, StackCount) == 0x42, "IRP.StackCount");
static_assert(offsetof(IRP, CurrentLocation) == 0x43, "IRP.CurrentLocation");
static_assert(offsetof(IRP, Cancel) == 0x44, "IRP.Cancel");
static_assert(offsetof(IRP, CancelIrql) == 0x45, "IRP.CancelIrql");
static_assert(offsetof(IRP, UserIosb) == 0x48, "IRP.UserIosb");
static_assert(offsetof(IRP, UserEvent) == 0x50, "IRP.UserEvent");
static_assert(offsetof(IRP, CancelRoutine) == 0x68, "IRP.CancelRoutine");
static_assert(offsetof(IRP, UserBuffer) == 0x70, "IRP.UserBuffer");
static_assert(offsetof(IRP, Tail.Overlay.DriverContext) == 0x78, "IRP.Tail.Overlay.DriverContext");
static_assert(offsetof(IRP, Tail.Overlay.Thread) == 0x98, "IRP.Tail.Overlay.Thread");
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == 0xa8, "IRP.Tail.Overlay.ListEntry");
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 0xb8, "IRP.Tail.Overlay.CurrentStackLocation");
static_assert(offsetof(IRP, Tail.Overlay.OriginalFileObject) == 0xc0, "IRP.Tail.Overlay.OriginalFileObject");

static_assert(sizeof(IO_STACK_LOCATION) == 0x48, "IO_STACK_LOCATION size");
static_assert(offsetof(IO_STACK_LOCATION, MinorFunction) == 1, "IO_STACK_LOCATION.MinorFunction");
static_assert(offsetof(IO_STACK_LOCATION, Control) == 3, "IO_STACK_LOCATION.Control");
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 0x08, "IO_STACK_LOCATION.Parameters");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Create.SecurityContext) == 0x08, "Create.SecurityContext");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Create.Options) == 0x10, "Create.Options");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Create.FileAttributes) == 0x18, "Create.FileAttributes");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Create.ShareAccess) == 0x1a, "Create.ShareAccess");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Create.EaLength) == 0x20, "Create.EaLength");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.Length) == 0x08, "Read.Length");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.Key) == 0x10, "Read.Key");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.ByteOffset) == 0x18, "Read.ByteOffset");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Write.Length) == 0x08, "Write.Length");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Write.ByteOffset) == 0x18, "Write.ByteOffset");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryFile.Length) == 0x08, "QueryFile.Length");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryFile.FileInformationClass) == 0x10,
              "QueryFile.FileInformationClass");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.SetFile.Length) == 0x08, "SetFile.Length");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.SetFile.FileInformationClass) == 0x10,
              "SetFile.FileInformationClass");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.SetFile.FileObject) == 0x18, "SetFile.FileObject");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength) == 0x08,
              "DeviceIoControl.OutputBufferLength");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 0x10,
              "DeviceIoControl.InputBufferLength");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x18,
              "DeviceIoControl.IoControlCode");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 0x20,
              "DeviceIoControl.Type3InputBuffer");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryDeviceRelations.Type) == 0x08, "QueryDeviceRelations.Type");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.InterfaceType) == 0x08,
              "QueryInterface.InterfaceType");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Size) == 0x10, "QueryInterface.Size");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Version) == 0x12, "QueryInterface.Version");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Interface) == 0x18, "QueryInterface.Interface");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.InterfaceSpecificData) == 0x20,
              "QueryInterface.InterfaceSpecificData");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceCapabilities.Capabilities) == 0x08,
              "DeviceCapabilities.Capabilities");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryId.IdType) == 0x08, "QueryId.IdType");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryDeviceText.DeviceTextType) == 0x08,
              "QueryDeviceText.DeviceTextType");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryDeviceText.LocaleId) == 0x10, "QueryDeviceText.LocaleId");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.UsageNotification.InPath) == 0x08, "UsageNotification.InPath");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.UsageNotification.Type) == 0x10, "UsageNotification.Type");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.WaitWake.PowerState) == 0x08, "WaitWake.PowerState");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.SystemContext) == 0x08, "Power.SystemContext");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.Type) == 0x10, "Power.Type");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 0x18, "Power.State");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.ShutdownType) == 0x20, "Power.ShutdownType");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.StartDevice.AllocatedResources) == 0x08,
              "StartDevice.AllocatedResources");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument1) == 0x08, "Others.Argument1");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument2) == 0x10, "Others.Argument2");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3) == 0x18, "Others.Argument3");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4) == 0x20, "Others.Argument4");
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 0x28, "IO_STACK_LOCATION.DeviceObject");
static_assert(offsetof(IO_STACK_LOCATION, FileObject) == 0x30, "IO_STACK_LOCATION.FileObject");
static_assert(offsetof(IO_STACK_LOCATION, CompletionRoutine) == 0x38, "IO_STACK_LOCATION.CompletionRoutine");
static_assert(offsetof(IO_STACK_LOCATION, Context) == 0x40, "IO_STACK_LOCATION.Context");

static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES size");
static_assert(offsetof(DEVICE_CAPABILITIES, Version) == 2, "DEVICE_CAPABILITIES.Version");
static_assert(offsetof(DEVICE_CAPABILITIES, Address) == 8, "DEVICE_CAPABILITIES.Address");
static_assert(offsetof(DEVICE_CAPABILITIES, UINumber) == 12, "DEVICE_CAPABILITIES.UINumber");
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceState) == 16, "DEVICE_CAPABILITIES.DeviceState");
static_assert(offsetof(DEVICE_CAPABILITIES, SystemWake) == 44, "DEVICE_CAPABILITIES.SystemWake");
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceWake) == 48, "DEVICE_CAPABILITIES.DeviceWake");
static_assert(offsetof(DEVICE_CAPABILITIES, D1Latency) == 52, "DEVICE_CAPABILITIES.D1Latency");
static_assert(offsetof(DEVICE_CAPABILITIES, D3Latency) == 60, "DEVICE_CAPABILITIES.D3Latency");

static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48, "IO_ERROR_LOG_PACKET size");
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpDataSize) == 2, "IO_ERROR_LOG_PACKET.DumpDataSize");
static_assert(offsetof(IO_ERROR_LOG_PACKET, NumberOfStrings) == 4, "IO_ERROR_LOG_PACKET.NumberOfStrings");
static_assert(offsetof(IO_ERROR_LOG_PACKET, StringOffset) == 6, "IO_ERROR_LOG_PACKET.StringOffset");
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12, "IO_ERROR_LOG_PACKET.ErrorCode");
static_assert(offsetof(IO_ERROR_LOG_PACKET, UniqueErrorValue) == 16, "IO_ERROR_LOG_PACKET.UniqueErrorValue");
static_assert(offsetof(IO_ERROR_LOG_PACKET, FinalStatus) == 20, "IO_ERROR_LOG_PACKET.FinalStatus");
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32, "IO_ERROR_LOG_PACKET.DeviceOffset");
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40, "IO_ERROR_LOG_PACKET.DumpData");

static_assert(sizeof(INTERFACE) == 32, "INTERFACE size");
static_assert(offsetof(INTERFACE, Version) == 2, "INTERFACE.Version");
static_assert(offsetof(INTERFACE, Context) == 8, "INTERFACE.Context");
static_assert(offsetof(INTERFACE, InterfaceReference) == 16, "INTERFACE.InterfaceReference");
static_assert(offsetof(INTERFACE, InterfaceDereference) == 24, "INTERFACE.InterfaceDereference");

static_assert(sizeof(DEVICE_RELATIONS) == 16, "DEVICE_RELATIONS size");
static_assert(offsetof(DEVICE_RELATIONS, Objects) == 8, "DEVICE_RELATIONS.Objects");
static_assert(sizeof(PNP_BUS_INFORMATION) == 24, "PNP_BUS_INFORMATION size");
static_assert(offsetof(PNP_BUS_INFORMATION, LegacyBusType) == 16, "PNP_BUS_INFORMATION.LegacyBusType");

static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24, "FILE_STANDARD_INFORMATION size");
static_assert(offsetof(FILE_STANDARD_INFORMATION, EndOfFile) == 8, "FILE_STANDARD_INFORMATION.EndOfFile");
static_assert(offsetof(FILE_STANDARD_INFORMATION, NumberOfLinks) == 16, "FILE_STANDARD_INFORMATION.NumberOfLinks");
static_assert(offsetof(FILE_STANDARD_INFORMATION, DeletePending) == 20, "FILE_STANDARD_INFORMATION.DeletePending");
static_assert(offsetof(FILE_STANDARD_INFORMATION, Directory) == 21, "FILE_STANDARD_INFORMATION.Directory");
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8, "FILE_POSITION_INFORMATION size");

static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Type) == 4, "KEY_VALUE_FULL_INFORMATION.Type");
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset) == 8, "KEY_VALUE_FULL_INFORMATION.DataOffset");
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength) == 12, "KEY_VALUE_FULL_INFORMATION.DataLength");
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength) == 16, "KEY_VALUE_FULL_INFORMATION.NameLength");
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20, "KEY_VALUE_FULL_INFORMATION.Name");
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12, "KEY_VALUE_PARTIAL_INFORMATION.Data");
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16, "KEY_BASIC_INFORMATION.Name");

static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == 56, "RTL_QUERY_REGISTRY_TABLE size");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, Flags) == 8, "RTL_QUERY_REGISTRY_TABLE.Flags");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, Name) == 16, "RTL_QUERY_REGISTRY_TABLE.Name");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, EntryContext) == 24, "RTL_QUERY_REGISTRY_TABLE.EntryContext");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultType) == 32, "RTL_QUERY_REGISTRY_TABLE.DefaultType");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultData) == 40, "RTL_QUERY_REGISTRY_TABLE.DefaultData");
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultLength) == 48, "RTL_QUERY_REGISTRY_TABLE.DefaultLength");

static_assert(sizeof(MDL) == 48, "MDL size");
static_assert(offsetof(MDL, MdlFlags) == 10, "MDL.MdlFlags");
static_assert(offsetof(MDL, MappedSystemVa) == 24, "MDL.MappedSystemVa");
static_assert(offsetof(MDL, StartVa) == 32, "MDL.StartVa");
static_assert(offsetof(MDL, ByteCount) == 40, "MDL.ByteCount");
static_assert(offsetof(MDL, ByteOffset) == 44, "MDL.ByteOffset");

/* Kernel codes that cross to other drivers */
static_assert(IRP_MJ_CREATE == 0x00 && IRP_MJ_CLOSE == 0x02 && IRP_MJ_READ == 0x03 && IRP_MJ_WRITE == 0x04 &&
                  IRP_MJ_QUERY_INFORMATION == 0x05 && IRP_MJ_SET_INFORMATION == 0x06 &&
                  IRP_MJ_FLUSH_BUFFERS == 0x09 && IRP_MJ_DEVICE_CONTROL == 0x0E &&
                  IRP_MJ_INTERNAL_DEVICE_CONTROL == 0x0F && IRP_MJ_CLEANUP == 0x12 && IRP_MJ_POWER == 0x16 &&
                  IRP_MJ_SYSTEM_CONTROL == 0x17 && IRP_MJ_PNP == 0x1B && IRP_MJ_MAXIMUM_FUNCTION == 0x1B,
              "IRP_MJ_*");
static_assert(IRP_MN_START_DEVICE == 0x00 && IRP_MN_QUERY_REMOVE_DEVICE == 0x01 && IRP_MN_REMOVE_DEVICE == 0x02 &&
                  IRP_MN_CANCEL_REMOVE_DEVICE == 0x03 && IRP_MN_STOP_DEVICE == 0x04 &&
                  IRP_MN_QUERY_STOP_DEVICE == 0x05 && IRP_MN_CANCEL_STOP_DEVICE == 0x06 &&
                  IRP_MN_QUERY_DEVICE_RELATIONS == 0x07 && IRP_MN_QUERY_INTERFACE == 0x08 &&
                  IRP_MN_QUERY_CAPABILITIES == 0x09 && IRP_MN_QUERY_DEVICE_TEXT == 0x0C &&
                  IRP_MN_QUERY_ID == 0x13 && IRP_MN_QUERY_PNP_DEVICE_STATE == 0x14 &&
                  IRP_MN_QUERY_BUS_INFORMATION == 0x15 && IRP_MN_DEVICE_USAGE_NOTIFICATION == 0x16 &&
                  IRP_MN_SURPRISE_REMOVAL == 0x17,
              "PnP IRP_MN_*");
static_assert(IRP_MN_WAIT_WAKE == 0x00 && IRP_MN_POWER_SEQUENCE == 0x01 && IRP_MN_SET_POWER == 0x02 &&
                  IRP_MN_QUERY_POWER == 0x03,
              "power IRP_MN_*");
static_assert(SL_PENDING_RETURNED == 0x01 && SL_INVOKE_ON_CANCEL == 0x20 && SL_INVOKE_ON_SUCCESS == 0x40 &&
                  SL_INVOKE_ON_ERROR == 0x80,
              "SL_*");
static_assert(FILE_DEVICE_SERIAL_PORT == 0x1B && FILE_DEVICE_UNKNOWN == 0x22 && FILE_DEVICE_BUS_EXTENDER == 0x2A &&
                  FILE_DEVICE_MODEM == 0x2B,
              "FILE_DEVICE_*");
static_assert(METHOD_BUFFERED == 0 && METHOD_IN_DIRECT == 1 && METHOD_OUT_DIRECT == 2 && METHOD_NEITHER == 3 &&
                  FILE_ANY_ACCESS == 0,
              "METHOD_*");
static_assert(CTL_CODE(0x22, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS) == 0x22200B, "CTL_CODE");
static_assert(DO_BUFFERED_IO == 0x04 && DO_EXCLUSIVE == 0x08 && DO_DIRECT_IO == 0x10 &&
                  DO_DEVICE_INITIALIZING == 0x80 && DO_POWER_PAGABLE == 0x2000,
              "DO_*");
static_assert(FILE_AUTOGENERATED_DEVICE_NAME == 0x80 && FILE_DEVICE_SECURE_OPEN == 0x100, "device characteristics");
static_assert(IO_NO_INCREMENT == 0 && IO_SERIAL_INCREMENT == 2, "priority boosts");
static_assert(MDL_MAPPED_TO_SYSTEM_VA == 0x01 && MDL_PAGES_LOCKED == 0x02 && MDL_SOURCE_IS_NONPAGED_POOL == 0x04,
              "MDL_*");
static_assert(PLUGPLAY_REGKEY_DEVICE == 1 && PLUGPLAY_REGKEY_DRIVER == 2, "PLUGPLAY_REGKEY_*");
static_assert(REG_SZ == 1 && REG_EXPAND_SZ == 2 && REG_BINARY == 3 && REG_DWORD == 4 && REG_MULTI_SZ == 7,
              "REG_* types");
static_assert(RTL_REGISTRY_ABSOLUTE == 0 && RTL_REGISTRY_WINDOWS_NT == 3 && RTL_REGISTRY_DEVICEMAP == 4 &&
                  RTL_REGISTRY_HANDLE == 0x40000000,
              "RTL_REGISTRY_*");
static_assert(RTL_QUERY_REGISTRY_SUBKEY == 0x01 && RTL_QUERY_REGISTRY_REQUIRED == 0x04 &&
                  RTL_QUERY_REGISTRY_NOEXPAND == 0x10 && RTL_QUERY_REGISTRY_DIRECT == 0x20,
              "RTL_QUERY_REGISTRY_*");
static_assert(FileStandardInformation == 5 && FilePositionInformation == 14 && FileEndOfFileInformation == 20,
              "FILE_INFORMATION_CLASS");
static_assert(BusRelations == 0 && RemovalRelations == 3 && TargetDeviceRelation == 4, "DEVICE_RELATION_TYPE");
static_assert(BusQueryDeviceID == 0 && BusQueryHardwareIDs == 1 && BusQueryCompatibleIDs == 2 &&
                  BusQueryInstanceID == 3,
              "BUS_QUERY_ID_TYPE");
static_assert(DeviceTextDescription == 0 && DeviceTextLocationInformation == 1, "DEVICE_TEXT_TYPE");
static_assert(PNPBus == 15, "INTERFACE_TYPE PNPBus");
static_assert(SystemPowerState == 0 && DevicePowerState == 1, "POWER_STATE_TYPE");
static_assert(PowerSystemWorking == 1 && PowerSystemShutdown == 6 && PowerSystemMaximum == 7, "SYSTEM_POWER_STATE");
static_assert(PowerDeviceD0 == 1 && PowerDeviceD3 == 4 && PowerDeviceMaximum == 5, "DEVICE_POWER_STATE");
static_assert(STATUS_SUCCESS == 0 && STATUS_TIMEOUT == 0x102 && STATUS_PENDING == 0x103, "success statuses");
static_assert((ULONG)STATUS_BUFFER_OVERFLOW == 0x80000005u && (ULONG)STATUS_DEVICE_BUSY == 0x80000011u &&
                  (ULONG)STATUS_NO_MORE_ENTRIES == 0x8000001Au,
              "warning statuses");
static_assert((ULONG)STATUS_UNSUCCESSFUL == 0xC0000001u && (ULONG)STATUS_NOT_IMPLEMENTED == 0xC0000002u &&
                  (ULONG)STATUS_INVALID_PARAMETER == 0xC000000Du && (ULONG)STATUS_NO_SUCH_DEVICE == 0xC000000Eu &&
                  (ULONG)STATUS_INVALID_DEVICE_REQUEST == 0xC0000010u &&
                  (ULONG)STATUS_MORE_PROCESSING_REQUIRED == 0xC0000016u && (ULONG)STATUS_NO_MEMORY == 0xC0000017u &&
                  (ULONG)STATUS_ACCESS_DENIED == 0xC0000022u && (ULONG)STATUS_BUFFER_TOO_SMALL == 0xC0000023u &&
                  (ULONG)STATUS_NONCONTINUABLE_EXCEPTION == 0xC0000025u &&
                  (ULONG)STATUS_OBJECT_NAME_NOT_FOUND == 0xC0000034u && (ULONG)STATUS_DELETE_PENDING == 0xC0000056u &&
                  (ULONG)STATUS_INSUFFICIENT_RESOURCES == 0xC000009Au &&
                  (ULONG)STATUS_DEVICE_DATA_ERROR == 0xC000009Cu &&
                  (ULONG)STATUS_DEVICE_NOT_CONNECTED == 0xC000009Du &&
                  (ULONG)STATUS_DEVICE_NOT_READY == 0xC00000A3u &&
                  (ULONG)STATUS_IO_TIMEOUT == 0xC00000B5u &&
                  (ULONG)STATUS_NOT_SUPPORTED == 0xC00000BBu && (ULONG)STATUS_NOT_A_DIRECTORY == 0xC0000103u &&
                  (ULONG)STATUS_CANCELLED == 0xC0000120u &&
                  (ULONG)STATUS_DEVICE_CONFIGURATION_ERROR == 0xC0000182u &&
                  (ULONG)STATUS_INVALID_DEVICE_STATE == 0xC0000184u &&
                  (ULONG)STATUS_POWER_STATE_INVALID == 0xC00002D3u,
              "error statuses");

/* ===================== USB descriptors (byte-packed, on the wire) ===================== */

static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2, "USB_COMMON_DESCRIPTOR size");

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "USB_DEVICE_DESCRIPTOR size");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bcdUSB) == 2, "USB_DEVICE_DESCRIPTOR.bcdUSB");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bMaxPacketSize0) == 7, "USB_DEVICE_DESCRIPTOR.bMaxPacketSize0");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8, "USB_DEVICE_DESCRIPTOR.idVendor");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idProduct) == 10, "USB_DEVICE_DESCRIPTOR.idProduct");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bcdDevice) == 12, "USB_DEVICE_DESCRIPTOR.bcdDevice");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, iProduct) == 15, "USB_DEVICE_DESCRIPTOR.iProduct");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bNumConfigurations) == 17, "USB_DEVICE_DESCRIPTOR.bNumConfigurations");

static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "USB_CONFIGURATION_DESCRIPTOR size");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2, "USB_CONFIGURATION_DESCRIPTOR.wTotalLength");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces) == 4,
              "USB_CONFIGURATION_DESCRIPTOR.bNumInterfaces");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bConfigurationValue) == 5,
              "USB_CONFIGURATION_DESCRIPTOR.bConfigurationValue");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bmAttributes) == 7, "USB_CONFIGURATION_DESCRIPTOR.bmAttributes");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, MaxPower) == 8, "USB_CONFIGURATION_DESCRIPTOR.MaxPower");

static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "USB_INTERFACE_DESCRIPTOR size");
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bInterfaceNumber) == 2, "USB_INTERFACE_DESCRIPTOR.bInterfaceNumber");
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints) == 4, "USB_INTERFACE_DESCRIPTOR.bNumEndpoints");
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bInterfaceClass) == 5, "USB_INTERFACE_DESCRIPTOR.bInterfaceClass");
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, iInterface) == 8, "USB_INTERFACE_DESCRIPTOR.iInterface");

static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "USB_ENDPOINT_DESCRIPTOR size");
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, bEndpointAddress) == 2, "USB_ENDPOINT_DESCRIPTOR.bEndpointAddress");
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, bmAttributes) == 3, "USB_ENDPOINT_DESCRIPTOR.bmAttributes");
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4, "USB_ENDPOINT_DESCRIPTOR.wMaxPacketSize");
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, bInterval) == 6, "USB_ENDPOINT_DESCRIPTOR.bInterval");

static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4, "USB_STRING_DESCRIPTOR size");
static_assert(offsetof(USB_STRING_DESCRIPTOR, bString) == 2, "USB_STRING_DESCRIPTOR.bString");

static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8, "USB_INTERFACE_ASSOCIATION_DESCRIPTOR size");
static_assert(offsetof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR, bFirstInterface) == 2,
              "USB_INTERFACE_ASSOCIATION_DESCRIPTOR.bFirstInterface");
static_assert(offsetof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR, bInterfaceCount) == 3,
              "USB_INTERFACE_ASSOCIATION_DESCRIPTOR.bInterfaceCount");
static_assert(offsetof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR, iFunction) == 7,
              "USB_INTERFACE_ASSOCIATION_DESCRIPTOR.iFunction");

static_assert(sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10, "USB_DEVICE_QUALIFIER_DESCRIPTOR size");
static_assert(sizeof(USB_HUB_DESCRIPTOR) == 71, "USB_HUB_DESCRIPTOR size");
static_assert(offsetof(USB_HUB_DESCRIPTOR, wHubCharacteristics) == 3, "USB_HUB_DESCRIPTOR.wHubCharacteristics");

static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8, "USB_DEFAULT_PIPE_SETUP_PACKET size");
static_assert(offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, bRequest) == 1, "USB_DEFAULT_PIPE_SETUP_PACKET.bRequest");
static_assert(offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wValue) == 2, "USB_DEFAULT_PIPE_SETUP_PACKET.wValue");
static_assert(offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wIndex) == 4, "USB_DEFAULT_PIPE_SETUP_PACKET.wIndex");
static_assert(offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wLength) == 6, "USB_DEFAULT_PIPE_SETUP_PACKET.wLength");

static_assert(USB_DEVICE_DESCRIPTOR_TYPE == 0x01, "USB_DEVICE_DESCRIPTOR_TYPE");
static_assert(USB_CONFIGURATION_DESCRIPTOR_TYPE == 0x02, "USB_CONFIGURATION_DESCRIPTOR_TYPE");
static_assert(USB_STRING_DESCRIPTOR_TYPE == 0x03, "USB_STRING_DESCRIPTOR_TYPE");
static_assert(USB_INTERFACE_DESCRIPTOR_TYPE == 0x04, "USB_INTERFACE_DESCRIPTOR_TYPE");
static_assert(USB_ENDPOINT_DESCRIPTOR_TYPE == 0x05, "USB_ENDPOINT_DESCRIPTOR_TYPE");
static_assert(USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE == 0x06, "USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE");
static_assert(USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE == 0x07, "USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE");
static_assert(USB_INTERFACE_POWER_DESCRIPTOR_TYPE == 0x08, "USB_INTERFACE_POWER_DESCRIPTOR_TYPE");
static_assert(USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE == 0x0B, "USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE");
static_assert(USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_STRING_DESCRIPTOR_TYPE, 2) == 0x0302,
              "USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX");

static_assert(USB_REQUEST_GET_STATUS == 0x00 && USB_REQUEST_CLEAR_FEATURE == 0x01 && USB_REQUEST_SET_FEATURE == 0x03 &&
                  USB_REQUEST_SET_ADDRESS == 0x05 && USB_REQUEST_GET_DESCRIPTOR == 0x06 &&
                  USB_REQUEST_SET_DESCRIPTOR == 0x07 && USB_REQUEST_GET_CONFIGURATION == 0x08 &&
                  USB_REQUEST_SET_CONFIGURATION == 0x09 && USB_REQUEST_GET_INTERFACE == 0x0A &&
                  USB_REQUEST_SET_INTERFACE == 0x0B && USB_REQUEST_SYNC_FRAME == 0x0C,
              "USB_REQUEST_*");
static_assert(USB_FEATURE_ENDPOINT_STALL == 0 && USB_FEATURE_REMOTE_WAKEUP == 1, "USB_FEATURE_*");
static_assert(USB_ENDPOINT_TYPE_MASK == 0x03 && USB_ENDPOINT_TYPE_CONTROL == 0 && USB_ENDPOINT_TYPE_ISOCHRONOUS == 1 &&
                  USB_ENDPOINT_TYPE_BULK == 2 && USB_ENDPOINT_TYPE_INTERRUPT == 3,
              "USB_ENDPOINT_TYPE_*");
static_assert(USB_ENDPOINT_DIRECTION_MASK == 0x80, "USB_ENDPOINT_DIRECTION_MASK");
static_assert(USB_ENDPOINT_DIRECTION_IN(0x81) && !USB_ENDPOINT_DIRECTION_IN(0x02), "USB_ENDPOINT_DIRECTION_IN");
static_assert(USB_ENDPOINT_DIRECTION_OUT(0x02) && !USB_ENDPOINT_DIRECTION_OUT(0x81), "USB_ENDPOINT_DIRECTION_OUT");
static_assert(USB_CONFIG_POWERED_MASK == 0xC0 && USB_CONFIG_BUS_POWERED == 0x80 && USB_CONFIG_SELF_POWERED == 0x40 &&
                  USB_CONFIG_REMOTE_WAKEUP == 0x20,
              "USB_CONFIG_*");
static_assert(USB_DEVICE_CLASS_COMMUNICATIONS == 0x02 && USB_DEVICE_CLASS_HUMAN_INTERFACE == 0x03 &&
                  USB_DEVICE_CLASS_HUB == 0x09 && USB_DEVICE_CLASS_VENDOR_SPECIFIC == 0xFF,
              "USB_DEVICE_CLASS_*");

/* ===================== USBD records ===================== */

static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "USBD_PIPE_INFORMATION size");
static_assert(offsetof(USBD_PIPE_INFORMATION, EndpointAddress) == 2, "USBD_PIPE_INFORMATION.EndpointAddress");
static_assert(offsetof(USBD_PIPE_INFORMATION, Interval) == 3, "USBD_PIPE_INFORMATION.Interval");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4, "USBD_PIPE_INFORMATION.PipeType");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8, "USBD_PIPE_INFORMATION.PipeHandle");
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16,
              "USBD_PIPE_INFORMATION.MaximumTransferSize");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeFlags) == 20, "USBD_PIPE_INFORMATION.PipeFlags");

static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "USBD_INTERFACE_INFORMATION size (24 + 24n, n = 1)");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber) == 2, "USBD_INTERFACE_INFORMATION.InterfaceNumber");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, AlternateSetting) == 3,
              "USBD_INTERFACE_INFORMATION.AlternateSetting");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Class) == 4, "USBD_INTERFACE_INFORMATION.Class");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, SubClass) == 5, "USBD_INTERFACE_INFORMATION.SubClass");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Protocol) == 6, "USBD_INTERFACE_INFORMATION.Protocol");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8, "USBD_INTERFACE_INFORMATION.InterfaceHandle");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16, "USBD_INTERFACE_INFORMATION.NumberOfPipes");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24, "USBD_INTERFACE_INFORMATION.Pipes");

static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12, "USBD_ISO_PACKET_DESCRIPTOR size");
static_assert(sizeof(USBD_VERSION_INFORMATION) == 8, "USBD_VERSION_INFORMATION size");
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16, "USBD_INTERFACE_LIST_ENTRY size");
static_assert(offsetof(USBD_INTERFACE_LIST_ENTRY, Interface) == 8, "USBD_INTERFACE_LIST_ENTRY.Interface");

static_assert(UsbdPipeTypeControl == 0 && UsbdPipeTypeIsochronous == 1 && UsbdPipeTypeBulk == 2 &&
                  UsbdPipeTypeInterrupt == 3,
              "USBD_PIPE_TYPE");
static_assert(sizeof(USBD_PIPE_TYPE) == 4, "USBD_PIPE_TYPE width");

/* ===================== URBs ===================== */

static_assert(sizeof(struct _URB_HEADER) == 24, "_URB_HEADER size");
static_assert(offsetof(struct _URB_HEADER, Function) == 2, "_URB_HEADER.Function");
static_assert(offsetof(struct _URB_HEADER, Status) == 4, "_URB_HEADER.Status");
static_assert(offsetof(struct _URB_HEADER, UsbdDeviceHandle) == 8, "_URB_HEADER.UsbdDeviceHandle");
static_assert(offsetof(struct _URB_HEADER, UsbdFlags) == 16, "_URB_HEADER.UsbdFlags");

static_assert(sizeof(struct _URB_HCD_AREA) == 64, "_URB_HCD_AREA size");

static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "_URB_SELECT_CONFIGURATION size (one interface)");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == 24,
              "_URB_SELECT_CONFIGURATION.ConfigurationDescriptor");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationHandle) == 32,
              "_URB_SELECT_CONFIGURATION.ConfigurationHandle");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40, "_URB_SELECT_CONFIGURATION.Interface");

static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80, "_URB_SELECT_INTERFACE size (56 + 24n, n = 1)");
static_assert(offsetof(struct _URB_SELECT_INTERFACE, ConfigurationHandle) == 24,
              "_URB_SELECT_INTERFACE.ConfigurationHandle");
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 32, "_URB_SELECT_INTERFACE.Interface");

static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "_URB_PIPE_REQUEST size");
static_assert(offsetof(struct _URB_PIPE_REQUEST, PipeHandle) == 24, "_URB_PIPE_REQUEST.PipeHandle");
static_assert(offsetof(struct _URB_PIPE_REQUEST, Reserved) == 32, "_URB_PIPE_REQUEST.Reserved");

static_assert(sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER) == 32, "_URB_GET_CURRENT_FRAME_NUMBER size");
static_assert(offsetof(struct _URB_GET_CURRENT_FRAME_NUMBER, FrameNumber) == 24,
              "_URB_GET_CURRENT_FRAME_NUMBER.FrameNumber");

static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136, "_URB_CONTROL_TRANSFER size");
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, PipeHandle) == 24, "_URB_CONTROL_TRANSFER.PipeHandle");
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferFlags) == 32, "_URB_CONTROL_TRANSFER.TransferFlags");
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength) == 36,
              "_URB_CONTROL_TRANSFER.TransferBufferLength");
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferBuffer) == 40, "_URB_CONTROL_TRANSFER.TransferBuffer");
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferMDL) == 48,
              "_URB_CONTROL_TRANSFER.TransferBufferMDL");
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, UrbLink) == 56, "_URB_CONTROL_TRANSFER.UrbLink");
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, hca) == 64, "_URB_CONTROL_TRANSFER.hca");
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, SetupPacket) == 128, "_URB_CONTROL_TRANSFER.SetupPacket");

static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "_URB_BULK_OR_INTERRUPT_TRANSFER size");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle) == 24,
              "_URB_BULK_OR_INTERRUPT_TRANSFER.PipeHandle");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferFlags) == 32,
              "_URB_BULK_OR_INTERRUPT_TRANSFER.TransferFlags");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 36,
              "_URB_BULK_OR_INTERRUPT_TRANSFER.TransferBufferLength");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer) == 40,
              "_URB_BULK_OR_INTERRUPT_TRANSFER.TransferBuffer");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) == 48,
              "_URB_BULK_OR_INTERRUPT_TRANSFER.TransferBufferMDL");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, UrbLink) == 56,
              "_URB_BULK_OR_INTERRUPT_TRANSFER.UrbLink");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, hca) == 64, "_URB_BULK_OR_INTERRUPT_TRANSFER.hca");

static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152, "_URB_ISOCH_TRANSFER size");
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, StartFrame) == 128, "_URB_ISOCH_TRANSFER.StartFrame");
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, NumberOfPackets) == 132, "_URB_ISOCH_TRANSFER.NumberOfPackets");
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, ErrorCount) == 136, "_URB_ISOCH_TRANSFER.ErrorCount");
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) == 140, "_URB_ISOCH_TRANSFER.IsoPacket");

static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "_URB_CONTROL_DESCRIPTOR_REQUEST size");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36,
              "_URB_CONTROL_DESCRIPTOR_REQUEST.TransferBufferLength");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) == 40,
              "_URB_CONTROL_DESCRIPTOR_REQUEST.TransferBuffer");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferMDL) == 48,
              "_URB_CONTROL_DESCRIPTOR_REQUEST.TransferBufferMDL");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, UrbLink) == 56,
              "_URB_CONTROL_DESCRIPTOR_REQUEST.UrbLink");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130, "_URB_CONTROL_DESCRIPTOR_REQUEST.Index");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131,
              "_URB_CONTROL_DESCRIPTOR_REQUEST.DescriptorType");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132,
              "_URB_CONTROL_DESCRIPTOR_REQUEST.LanguageId");

static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == 136, "_URB_CONTROL_GET_STATUS_REQUEST size");
static_assert(offsetof(struct _URB_CONTROL_GET_STATUS_REQUEST, TransferBufferLength) == 36,
              "_URB_CONTROL_GET_STATUS_REQUEST.TransferBufferLength");
static_assert(offsetof(struct _URB_CONTROL_GET_STATUS_REQUEST, Index) == 132,
              "_URB_CONTROL_GET_STATUS_REQUEST.Index");

static_assert(sizeof(struct _URB_CONTROL_FEATURE_REQUEST) == 136, "_URB_CONTROL_FEATURE_REQUEST size");
static_assert(offsetof(struct _URB_CONTROL_FEATURE_REQUEST, UrbLink) == 56, "_URB_CONTROL_FEATURE_REQUEST.UrbLink");
static_assert(offsetof(struct _URB_CONTROL_FEATURE_REQUEST, FeatureSelector) == 130,
              "_URB_CONTROL_FEATURE_REQUEST.FeatureSelector");
static_assert(offsetof(struct _URB_CONTROL_FEATURE_REQUEST, Index) == 132, "_URB_CONTROL_FEATURE_REQUEST.Index");

static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST size");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == 32,
              "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.TransferFlags");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength) == 36,
              "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.TransferBufferLength");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBuffer) == 40,
              "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.TransferBuffer");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferMDL) == 48,
              "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.TransferBufferMDL");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, UrbLink) == 56,
              "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.UrbLink");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits) == 128,
              "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.RequestTypeReservedBits");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129,
              "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.Request");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 130,
              "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.Value");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 132,
              "_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.Index");

static_assert(sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST) == 136, "_URB_CONTROL_GET_INTERFACE_REQUEST size");
static_assert(offsetof(struct _URB_CONTROL_GET_INTERFACE_REQUEST, Interface) == 132,
              "_URB_CONTROL_GET_INTERFACE_REQUEST.Interface");
static_assert(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST) == 136,
              "_URB_CONTROL_GET_CONFIGURATION_REQUEST size");
static_assert(sizeof(struct _URB_OS_FEATURE_DESCRIPTOR_REQUEST) == 136, "_URB_OS_FEATURE_DESCRIPTOR_REQUEST size");
static_assert(offsetof(struct _URB_OS_FEATURE_DESCRIPTOR_REQUEST, InterfaceNumber) == 130,
              "_URB_OS_FEATURE_DESCRIPTOR_REQUEST.InterfaceNumber");
static_assert(offsetof(struct _URB_OS_FEATURE_DESCRIPTOR_REQUEST, MS_FeatureDescriptorIndex) == 132,
              "_URB_OS_FEATURE_DESCRIPTOR_REQUEST.MS_FeatureDescriptorIndex");

/* The URB union: members alias from offset 0, the largest is the isochronous transfer. */
static_assert(sizeof(URB) == 152, "URB size");
static_assert(offsetof(URB, UrbHeader) == 0 && offsetof(URB, UrbSelectConfiguration) == 0 &&
                  offsetof(URB, UrbBulkOrInterruptTransfer) == 0 && offsetof(URB, UrbControlVendorClassRequest) == 0,
              "URB members alias");
static_assert(offsetof(URB, UrbControlDescriptorRequest.DescriptorType) ==
                  offsetof(URB, UrbControlFeatureRequest.FeatureSelector) + 1,
              "DescriptorType is the high byte of FeatureSelector");

static_assert(GET_USBD_INTERFACE_SIZE(0) == 24 && GET_USBD_INTERFACE_SIZE(3) == 96, "GET_USBD_INTERFACE_SIZE");
static_assert(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1) == 88, "GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1)");
static_assert(GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3) == 40 + 24 * (2 + 3),
              "GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3)");
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(1) == 80 && GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 56 + 24 * 2,
              "GET_SELECT_INTERFACE_REQUEST_SIZE");
static_assert(GET_ISO_URB_SIZE(4) == 152 + 12 * 4, "GET_ISO_URB_SIZE");

/* URB function codes */
static_assert(URB_FUNCTION_SELECT_CONFIGURATION == 0x0000, "URB_FUNCTION_SELECT_CONFIGURATION");
static_assert(URB_FUNCTION_SELECT_INTERFACE == 0x0001, "URB_FUNCTION_SELECT_INTERFACE");
static_assert(URB_FUNCTION_ABORT_PIPE == 0x0002, "URB_FUNCTION_ABORT_PIPE");
static_assert(URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL == 0x0003, "URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL");
static_assert(URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL == 0x0004, "URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL");
static_assert(URB_FUNCTION_GET_FRAME_LENGTH == 0x0005, "URB_FUNCTION_GET_FRAME_LENGTH");
static_assert(URB_FUNCTION_SET_FRAME_LENGTH == 0x0006, "URB_FUNCTION_SET_FRAME_LENGTH");
static_assert(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER == 0x0007, "URB_FUNCTION_GET_CURRENT_FRAME_NUMBER");
static_assert(URB_FUNCTION_CONTROL_TRANSFER == 0x0008, "URB_FUNCTION_CONTROL_TRANSFER");
static_assert(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER == 0x0009, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER");
static_assert(URB_FUNCTION_ISOCH_TRANSFER == 0x000A, "URB_FUNCTION_ISOCH_TRANSFER");
static_assert(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE == 0x000B, "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE");
static_assert(URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE == 0x000C, "URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE");
static_assert(URB_FUNCTION_SET_FEATURE_TO_DEVICE == 0x000D, "URB_FUNCTION_SET_FEATURE_TO_DEVICE");
static_assert(URB_FUNCTION_SET_FEATURE_TO_INTERFACE == 0x000E, "URB_FUNCTION_SET_FEATURE_TO_INTERFACE");
static_assert(URB_FUNCTION_SET_FEATURE_TO_ENDPOINT == 0x000F, "URB_FUNCTION_SET_FEATURE_TO_ENDPOINT");
static_assert(URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE == 0x0010, "URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE");
static_assert(URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE == 0x0011, "URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE");
static_assert(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT == 0x0012, "URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT");
static_assert(URB_FUNCTION_GET_STATUS_FROM_DEVICE == 0x0013, "URB_FUNCTION_GET_STATUS_FROM_DEVICE");
static_assert(URB_FUNCTION_GET_STATUS_FROM_INTERFACE == 0x0014, "URB_FUNCTION_GET_STATUS_FROM_INTERFACE");
static_assert(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT == 0x0015, "URB_FUNCTION_GET_STATUS_FROM_ENDPOINT");
static_assert(URB_FUNCTION_VENDOR_DEVICE == 0x0017, "URB_FUNCTION_VENDOR_DEVICE");
static_assert(URB_FUNCTION_VENDOR_INTERFACE == 0x0018, "URB_FUNCTION_VENDOR_INTERFACE");
static_assert(URB_FUNCTION_VENDOR_ENDPOINT == 0x0019, "URB_FUNCTION_VENDOR_ENDPOINT");
static_assert(URB_FUNCTION_CLASS_DEVICE == 0x001A, "URB_FUNCTION_CLASS_DEVICE");
static_assert(URB_FUNCTION_CLASS_INTERFACE == 0x001B, "URB_FUNCTION_CLASS_INTERFACE");
static_assert(URB_FUNCTION_CLASS_ENDPOINT == 0x001C, "URB_FUNCTION_CLASS_ENDPOINT");
static_assert(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL == 0x001E, "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL");
static_assert(URB_FUNCTION_RESET_PIPE == 0x001E, "URB_FUNCTION_RESET_PIPE");
static_assert(URB_FUNCTION_CLASS_OTHER == 0x001F, "URB_FUNCTION_CLASS_OTHER");
static_assert(URB_FUNCTION_VENDOR_OTHER == 0x0020, "URB_FUNCTION_VENDOR_OTHER");
static_assert(URB_FUNCTION_GET_STATUS_FROM_OTHER == 0x0021, "URB_FUNCTION_GET_STATUS_FROM_OTHER");
static_assert(URB_FUNCTION_CLEAR_FEATURE_TO_OTHER == 0x0022, "URB_FUNCTION_CLEAR_FEATURE_TO_OTHER");
static_assert(URB_FUNCTION_SET_FEATURE_TO_OTHER == 0x0023, "URB_FUNCTION_SET_FEATURE_TO_OTHER");
static_assert(URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT == 0x0024, "URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT");
static_assert(URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT == 0x0025, "URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT");
static_assert(URB_FUNCTION_GET_CONFIGURATION == 0x0026, "URB_FUNCTION_GET_CONFIGURATION");
static_assert(URB_FUNCTION_GET_INTERFACE == 0x0027, "URB_FUNCTION_GET_INTERFACE");
static_assert(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE == 0x0028, "URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE");
static_assert(URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE == 0x0029, "URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE");
static_assert(URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR == 0x002A, "URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR");
static_assert(URB_FUNCTION_SYNC_RESET_PIPE == 0x0030, "URB_FUNCTION_SYNC_RESET_PIPE");
static_assert(URB_FUNCTION_SYNC_CLEAR_STALL == 0x0031, "URB_FUNCTION_SYNC_CLEAR_STALL");
static_assert(URB_FUNCTION_CONTROL_TRANSFER_EX == 0x0032, "URB_FUNCTION_CONTROL_TRANSFER_EX");

/* USBD status values and the tests on them */
static_assert(USBD_STATUS_SUCCESS == 0, "USBD_STATUS_SUCCESS");
static_assert((ULONG)USBD_STATUS_PENDING == 0x40000000u, "USBD_STATUS_PENDING");
static_assert((ULONG)USBD_STATUS_CRC == 0xC0000001u, "USBD_STATUS_CRC");
static_assert((ULONG)USBD_STATUS_BTSTUFF == 0xC0000002u, "USBD_STATUS_BTSTUFF");
static_assert((ULONG)USBD_STATUS_DATA_TOGGLE_MISMATCH == 0xC0000003u, "USBD_STATUS_DATA_TOGGLE_MISMATCH");
static_assert((ULONG)USBD_STATUS_STALL_PID == 0xC0000004u, "USBD_STATUS_STALL_PID");
static_assert((ULONG)USBD_STATUS_DEV_NOT_RESPONDING == 0xC0000005u, "USBD_STATUS_DEV_NOT_RESPONDING");
static_assert((ULONG)USBD_STATUS_PID_CHECK_FAILURE == 0xC0000006u, "USBD_STATUS_PID_CHECK_FAILURE");
static_assert((ULONG)USBD_STATUS_UNEXPECTED_PID == 0xC0000007u, "USBD_STATUS_UNEXPECTED_PID");
static_assert((ULONG)USBD_STATUS_DATA_OVERRUN == 0xC0000008u, "USBD_STATUS_DATA_OVERRUN");
static_assert((ULONG)USBD_STATUS_DATA_UNDERRUN == 0xC0000009u, "USBD_STATUS_DATA_UNDERRUN");
static_assert((ULONG)USBD_STATUS_BUFFER_OVERRUN == 0xC000000Cu, "USBD_STATUS_BUFFER_OVERRUN");
static_assert((ULONG)USBD_STATUS_BUFFER_UNDERRUN == 0xC000000Du, "USBD_STATUS_BUFFER_UNDERRUN");
static_assert((ULONG)USBD_STATUS_NOT_ACCESSED == 0xC000000Fu, "USBD_STATUS_NOT_ACCESSED");
static_assert((ULONG)USBD_STATUS_FIFO == 0xC0000010u, "USBD_STATUS_FIFO");
static_assert((ULONG)USBD_STATUS_XACT_ERROR == 0xC0000011u, "USBD_STATUS_XACT_ERROR");
static_assert((ULONG)USBD_STATUS_BABBLE_DETECTED == 0xC0000012u, "USBD_STATUS_BABBLE_DETECTED");
static_assert((ULONG)USBD_STATUS_DATA_BUFFER_ERROR == 0xC0000013u, "USBD_STATUS_DATA_BUFFER_ERROR");
static_assert((ULONG)USBD_STATUS_ENDPOINT_HALTED == 0xC0000030u, "USBD_STATUS_ENDPOINT_HALTED");
static_assert((ULONG)USBD_STATUS_NO_MEMORY == 0x80000100u, "USBD_STATUS_NO_MEMORY");
static_assert((ULONG)USBD_STATUS_INVALID_URB_FUNCTION == 0x80000200u, "USBD_STATUS_INVALID_URB_FUNCTION");
static_assert((ULONG)USBD_STATUS_INVALID_PARAMETER == 0x80000300u, "USBD_STATUS_INVALID_PARAMETER");
static_assert((ULONG)USBD_STATUS_ERROR_BUSY == 0x80000400u, "USBD_STATUS_ERROR_BUSY");
static_assert((ULONG)USBD_STATUS_REQUEST_FAILED == 0x80000500u, "USBD_STATUS_REQUEST_FAILED");
static_assert((ULONG)USBD_STATUS_INVALID_PIPE_HANDLE == 0x80000600u, "USBD_STATUS_INVALID_PIPE_HANDLE");
static_assert((ULONG)USBD_STATUS_NO_BANDWIDTH == 0x80000700u, "USBD_STATUS_NO_BANDWIDTH");
static_assert((ULONG)USBD_STATUS_INTERNAL_HC_ERROR == 0x80000800u, "USBD_STATUS_INTERNAL_HC_ERROR");
static_assert((ULONG)USBD_STATUS_ERROR_SHORT_TRANSFER == 0x80000900u, "USBD_STATUS_ERROR_SHORT_TRANSFER");
static_assert((ULONG)USBD_STATUS_BAD_START_FRAME == 0xC0000A00u, "USBD_STATUS_BAD_START_FRAME");
static_assert((ULONG)USBD_STATUS_ISOCH_REQUEST_FAILED == 0xC0000B00u, "USBD_STATUS_ISOCH_REQUEST_FAILED");
static_assert((ULONG)USBD_STATUS_FRAME_CONTROL_OWNED == 0xC0000C00u, "USBD_STATUS_FRAME_CONTROL_OWNED");
static_assert((ULONG)USBD_STATUS_FRAME_CONTROL_NOT_OWNED == 0xC0000D00u, "USBD_STATUS_FRAME_CONTROL_NOT_OWNED");
static_assert((ULONG)USBD_STATUS_NOT_SUPPORTED == 0xC0000E00u, "USBD_STATUS_NOT_SUPPORTED");
static_assert((ULONG)USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR == 0xC0000F00u,
              "USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR");
static_assert((ULONG)USBD_STATUS_INSUFFICIENT_RESOURCES == 0xC0001000u, "USBD_STATUS_INSUFFICIENT_RESOURCES");
static_assert((ULONG)USBD_STATUS_SET_CONFIG_FAILED == 0xC0002000u, "USBD_STATUS_SET_CONFIG_FAILED");
static_assert((ULONG)USBD_STATUS_BUFFER_TOO_SMALL == 0xC0003000u, "USBD_STATUS_BUFFER_TOO_SMALL");
static_assert((ULONG)USBD_STATUS_INTERFACE_NOT_FOUND == 0xC0004000u, "USBD_STATUS_INTERFACE_NOT_FOUND");
static_assert((ULONG)USBD_STATUS_INAVLID_PIPE_FLAGS == 0xC0005000u, "USBD_STATUS_INAVLID_PIPE_FLAGS");
static_assert((ULONG)USBD_STATUS_TIMEOUT == 0xC0006000u, "USBD_STATUS_TIMEOUT");
static_assert((ULONG)USBD_STATUS_DEVICE_GONE == 0xC0007000u, "USBD_STATUS_DEVICE_GONE");
static_assert((ULONG)USBD_STATUS_STATUS_NOT_MAPPED == 0xC0008000u, "USBD_STATUS_STATUS_NOT_MAPPED");
static_assert((ULONG)USBD_STATUS_CANCELED == 0xC0010000u, "USBD_STATUS_CANCELED");
static_assert((ULONG)USBD_STATUS_ISO_NOT_ACCESSED_BY_HW == 0xC0020000u, "USBD_STATUS_ISO_NOT_ACCESSED_BY_HW");
static_assert((ULONG)USBD_STATUS_ISO_TD_ERROR == 0xC0030000u, "USBD_STATUS_ISO_TD_ERROR");
static_assert((ULONG)USBD_STATUS_ISO_NA_LATE_USBPORT == 0xC0040000u, "USBD_STATUS_ISO_NA_LATE_USBPORT");
static_assert((ULONG)USBD_STATUS_ISO_NOT_ACCESSED_LATE == 0xC0050000u, "USBD_STATUS_ISO_NOT_ACCESSED_LATE");
static_assert(sizeof(USBD_STATUS) == 4, "USBD_STATUS width");
static_assert(USBD_SUCCESS(USBD_STATUS_SUCCESS) && USBD_SUCCESS(USBD_STATUS_PENDING) &&
                  !USBD_SUCCESS(USBD_STATUS_STALL_PID),
              "USBD_SUCCESS");
static_assert(USBD_PENDING(USBD_STATUS_PENDING) && !USBD_PENDING(USBD_STATUS_SUCCESS) &&
                  !USBD_PENDING(USBD_STATUS_DEVICE_GONE),
              "USBD_PENDING");
static_assert(USBD_ERROR(USBD_STATUS_REQUEST_FAILED) && USBD_ERROR(USBD_STATUS_STALL_PID) &&
                  !USBD_ERROR(USBD_STATUS_PENDING),
              "USBD_ERROR");
static_assert(USBD_HALTED(USBD_STATUS_STALL_PID) && USBD_HALTED(USBD_STATUS_DEVICE_GONE) &&
                  !USBD_HALTED(USBD_STATUS_REQUEST_FAILED),
              "USBD_HALTED");

/* Transfer and pipe flags */
static_assert(USBD_TRANSFER_DIRECTION_OUT == 0 && USBD_TRANSFER_DIRECTION_IN == 1, "USBD_TRANSFER_DIRECTION_*");
static_assert(USBD_SHORT_TRANSFER_OK == 2, "USBD_SHORT_TRANSFER_OK");
static_assert(USBD_START_ISO_TRANSFER_ASAP == 4, "USBD_START_ISO_TRANSFER_ASAP");
static_assert(USBD_DEFAULT_PIPE_TRANSFER == 8, "USBD_DEFAULT_PIPE_TRANSFER");
static_assert(USBD_TRANSFER_DIRECTION(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) == 1,
              "USBD_TRANSFER_DIRECTION");
static_assert(USBD_PF_CHANGE_MAX_PACKET == 1 && USBD_PF_SHORT_PACKET_OPT == 2 && USBD_PF_ENABLE_RT_THREAD_ACCESS == 4 &&
                  USBD_PF_MAP_ADD_TRANSFERS == 8,
              "USBD_PF_*");

/* usbd routines: the documented signatures */
static_assert(SAME_SIGNATURE(USBD_GetUSBDIVersion, VOID (*)(PUSBD_VERSION_INFORMATION)), "USBD_GetUSBDIVersion");
static_assert(SAME_SIGNATURE(USBD_ParseDescriptors, PUSB_COMMON_DESCRIPTOR (*)(PVOID, ULONG, PVOID, LONG)),
              "USBD_ParseDescriptors");
static_assert(SAME_SIGNATURE(USBD_ParseConfigurationDescriptorEx,
                             PUSB_INTERFACE_DESCRIPTOR (*)(PUSB_CONFIGURATION_DESCRIPTOR, PVOID, LONG, LONG, LONG,
                                                           LONG, LONG)),
              "USBD_ParseConfigurationDescriptorEx");
static_assert(SAME_SIGNATURE(USBD_CreateConfigurationRequestEx,
                             PURB (*)(PUSB_CONFIGURATION_DESCRIPTOR, PUSBD_INTERFACE_LIST_ENTRY)),
              "USBD_CreateConfigurationRequestEx");
static_assert(SAME_SIGNATURE(USBD_GetInterfaceLength, ULONG (*)(PUSB_INTERFACE_DESCRIPTOR, PUCHAR)),
              "USBD_GetInterfaceLength");

/* ===================== Hub control codes ===================== */

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "IOCTL_INTERNAL_USB_SUBMIT_URB");
static_assert(IOCTL_INTERNAL_USB_RESET_PORT == 0x220007, "IOCTL_INTERNAL_USB_RESET_PORT");
static_assert(IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO == 0x22000F, "IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO");
static_assert(IOCTL_INTERNAL_USB_GET_PORT_STATUS == 0x220013, "IOCTL_INTERNAL_USB_GET_PORT_STATUS");
static_assert(IOCTL_INTERNAL_USB_ENABLE_PORT == 0x220017, "IOCTL_INTERNAL_USB_ENABLE_PORT");
static_assert(IOCTL_INTERNAL_USB_GET_HUB_COUNT == 0x22001B, "IOCTL_INTERNAL_USB_GET_HUB_COUNT");
static_assert(IOCTL_INTERNAL_USB_CYCLE_PORT == 0x22001F, "IOCTL_INTERNAL_USB_CYCLE_PORT");
static_assert(IOCTL_INTERNAL_USB_GET_HUB_NAME == 0x220020, "IOCTL_INTERNAL_USB_GET_HUB_NAME");
static_assert(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION == 0x220027, "IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION");
static_assert(IOCTL_INTERNAL_USB_GET_BUS_INFO == 0x220420, "IOCTL_INTERNAL_USB_GET_BUS_INFO");
static_assert(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME == 0x220424, "IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME");
static_assert(IOCTL_INTERNAL_USB_GET_BUSGUID_INFO == 0x220428, "IOCTL_INTERNAL_USB_GET_BUSGUID_INFO");
static_assert(IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO == 0x22042C, "IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO");
static_assert(USBD_PORT_ENABLED == 1 && USBD_PORT_CONNECTED == 2, "USBD_PORT_*");

static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == 16, "USB_IDLE_CALLBACK_INFO size");
static_assert(offsetof(USB_IDLE_CALLBACK_INFO, IdleContext) == 8, "USB_IDLE_CALLBACK_INFO.IdleContext");
static_assert(sizeof((USB_IDLE_CALLBACK)0 == (VOID (*)(PVOID))0) != 0, "USB_IDLE_CALLBACK signature");
static_assert(sizeof(USB_BUS_NOTIFICATION) == 16, "USB_BUS_NOTIFICATION size");
static_assert(offsetof(USB_BUS_NOTIFICATION, ControllerNameLength) == 12, "USB_BUS_NOTIFICATION.ControllerNameLength");
static_assert(sizeof(USB_HUB_NAME) == 6 && offsetof(USB_HUB_NAME, HubName) == 4, "USB_HUB_NAME layout");

/* ===================== Serial port ===================== */

static_assert(sizeof(SERIAL_BAUD_RATE) == 4, "SERIAL_BAUD_RATE size");
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3, "SERIAL_LINE_CONTROL size");
static_assert(offsetof(SERIAL_LINE_CONTROL, Parity) == 1 && offsetof(SERIAL_LINE_CONTROL, WordLength) == 2,
              "SERIAL_LINE_CONTROL layout");
static_assert(sizeof(SERIAL_TIMEOUTS) == 20, "SERIAL_TIMEOUTS size");
static_assert(offsetof(SERIAL_TIMEOUTS, ReadTotalTimeoutConstant) == 8, "SERIAL_TIMEOUTS.ReadTotalTimeoutConstant");
static_assert(offsetof(SERIAL_TIMEOUTS, WriteTotalTimeoutConstant) == 16,
              "SERIAL_TIMEOUTS.WriteTotalTimeoutConstant");
static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8, "SERIAL_QUEUE_SIZE size");
static_assert(offsetof(SERIAL_QUEUE_SIZE, OutSize) == 4, "SERIAL_QUEUE_SIZE.OutSize");
static_assert(sizeof(SERIAL_CHARS) == 6, "SERIAL_CHARS size");
static_assert(offsetof(SERIAL_CHARS, ErrorChar) == 1 && offsetof(SERIAL_CHARS, BreakChar) == 2 &&
                  offsetof(SERIAL_CHARS, EventChar) == 3 && offsetof(SERIAL_CHARS, XonChar) == 4 &&
                  offsetof(SERIAL_CHARS, XoffChar) == 5,
              "SERIAL_CHARS layout");
static_assert(sizeof(SERIAL_HANDFLOW) == 16, "SERIAL_HANDFLOW size");
static_assert(offsetof(SERIAL_HANDFLOW, FlowReplace) == 4 && offsetof(SERIAL_HANDFLOW, XonLimit) == 8 &&
                  offsetof(SERIAL_HANDFLOW, XoffLimit) == 12,
              "SERIAL_HANDFLOW layout");
static_assert(sizeof(SERIAL_STATUS) == 20, "SERIAL_STATUS size");
static_assert(offsetof(SERIAL_STATUS, HoldReasons) == 4 && offsetof(SERIAL_STATUS, AmountInInQueue) == 8 &&
                  offsetof(SERIAL_STATUS, AmountInOutQueue) == 12 && offsetof(SERIAL_STATUS, EofReceived) == 16 &&
                  offsetof(SERIAL_STATUS, WaitForImmediate) == 17,
              "SERIAL_STATUS layout");
static_assert(sizeof(SERIAL_XOFF_COUNTER) == 12, "SERIAL_XOFF_COUNTER size");
static_assert(offsetof(SERIAL_XOFF_COUNTER, Counter) == 4, "SERIAL_XOFF_COUNTER.Counter");
static_assert(offsetof(SERIAL_XOFF_COUNTER, XoffChar) == 8, "SERIAL_XOFF_COUNTER.XoffChar");
static_assert(sizeof(SERIALPERF_STATS) == 24, "SERIALPERF_STATS size");
static_assert(offsetof(SERIALPERF_STATS, TransmittedCount) == 4 && offsetof(SERIALPERF_STATS, ParityErrorCount) == 20,
              "SERIALPERF_STATS layout");
static_assert(sizeof(SERIAL_BASIC_SETTINGS) == 44, "SERIAL_BASIC_SETTINGS size");

static_assert(sizeof(SERIAL_COMMPROP) == 64, "SERIAL_COMMPROP size");
static_assert(offsetof(SERIAL_COMMPROP, PacketVersion) == 2, "SERIAL_COMMPROP.PacketVersion");
static_assert(offsetof(SERIAL_COMMPROP, ServiceMask) == 4, "SERIAL_COMMPROP.ServiceMask");
static_assert(offsetof(SERIAL_COMMPROP, MaxTxQueue) == 12, "SERIAL_COMMPROP.MaxTxQueue");
static_assert(offsetof(SERIAL_COMMPROP, MaxRxQueue) == 16, "SERIAL_COMMPROP.MaxRxQueue");
static_assert(offsetof(SERIAL_COMMPROP, MaxBaud) == 20, "SERIAL_COMMPROP.MaxBaud");
static_assert(offsetof(SERIAL_COMMPROP, ProvSubType) == 24, "SERIAL_COMMPROP.ProvSubType");
static_assert(offsetof(SERIAL_COMMPROP, ProvCapabilities) == 28, "SERIAL_COMMPROP.ProvCapabilities");
static_assert(offsetof(SERIAL_COMMPROP, SettableParams) == 32, "SERIAL_COMMPROP.SettableParams");
static_assert(offsetof(SERIAL_COMMPROP, SettableBaud) == 36, "SERIAL_COMMPROP.SettableBaud");
static_assert(offsetof(SERIAL_COMMPROP, SettableData) == 40, "SERIAL_COMMPROP.SettableData");
static_assert(offsetof(SERIAL_COMMPROP, SettableStopParity) == 42, "SERIAL_COMMPROP.SettableStopParity");
static_assert(offsetof(SERIAL_COMMPROP, CurrentTxQueue) == 44, "SERIAL_COMMPROP.CurrentTxQueue");
static_assert(offsetof(SERIAL_COMMPROP, CurrentRxQueue) == 48, "SERIAL_COMMPROP.CurrentRxQueue");
static_assert(offsetof(SERIAL_COMMPROP, ProvSpec1) == 52, "SERIAL_COMMPROP.ProvSpec1");
static_assert(offsetof(SERIAL_COMMPROP, ProvSpec2) == 56, "SERIAL_COMMPROP.ProvSpec2");
static_assert(offsetof(SERIAL_COMMPROP, ProvChar) == 60, "SERIAL_COMMPROP.ProvChar");

/* The serial control codes: CTL_CODE(FILE_DEVICE_SERIAL_PORT, n, METHOD_BUFFERED, FILE_ANY_ACCESS) */
static_assert(IOCTL_SERIAL_SET_BAUD_RATE == 0x1B0004, "IOCTL_SERIAL_SET_BAUD_RATE");
static_assert(IOCTL_SERIAL_SET_QUEUE_SIZE == 0x1B0008, "IOCTL_SERIAL_SET_QUEUE_SIZE");
static_assert(IOCTL_SERIAL_SET_LINE_CONTROL == 0x1B000C, "IOCTL_SERIAL_SET_LINE_CONTROL");
static_assert(IOCTL_SERIAL_SET_BREAK_ON == 0x1B0010, "IOCTL_SERIAL_SET_BREAK_ON");
static_assert(IOCTL_SERIAL_SET_BREAK_OFF == 0x1B0014, "IOCTL_SERIAL_SET_BREAK_OFF");
static_assert(IOCTL_SERIAL_IMMEDIATE_CHAR == 0x1B0018, "IOCTL_SERIAL_IMMEDIATE_CHAR");
static_assert(IOCTL_SERIAL_SET_TIMEOUTS == 0x1B001C, "IOCTL_SERIAL_SET_TIMEOUTS");
static_assert(IOCTL_SERIAL_GET_TIMEOUTS == 0x1B0020, "IOCTL_SERIAL_GET_TIMEOUTS");
static_assert(IOCTL_SERIAL_SET_DTR == 0x1B0024, "IOCTL_SERIAL_SET_DTR");
static_assert(IOCTL_SERIAL_CLR_DTR == 0x1B0028, "IOCTL_SERIAL_CLR_DTR");
static_assert(IOCTL_SERIAL_RESET_DEVICE == 0x1B002C, "IOCTL_SERIAL_RESET_DEVICE");
static_assert(IOCTL_SERIAL_SET_RTS == 0x1B0030, "IOCTL_SERIAL_SET_RTS");
static_assert(IOCTL_SERIAL_CLR_RTS == 0x1B0034, "IOCTL_SERIAL_CLR_RTS");
static_assert(IOCTL_SERIAL_SET_XOFF == 0x1B0038, "IOCTL_SERIAL_SET_XOFF");
static_assert(IOCTL_SERIAL_SET_XON == 0x1B003C, "IOCTL_SERIAL_SET_XON");
static_assert(IOCTL_SERIAL_GET_WAIT_MASK == 0x1B0040, "IOCTL_SERIAL_GET_WAIT_MASK");
static_assert(IOCTL_SERIAL_SET_WAIT_MASK == 0x1B0044, "IOCTL_SERIAL_SET_WAIT_MASK");
static_assert(IOCTL_SERIAL_WAIT_ON_MASK == 0x1B0048, "IOCTL_SERIAL_WAIT_ON_MASK");
static_assert(IOCTL_SERIAL_PURGE == 0x1B004C, "IOCTL_SERIAL_PURGE");
static_assert(IOCTL_SERIAL_GET_BAUD_RATE == 0x1B0050, "IOCTL_SERIAL_GET_BAUD_RATE");
static_assert(IOCTL_SERIAL_GET_LINE_CONTROL == 0x1B0054, "IOCTL_SERIAL_GET_LINE_CONTROL");
static_assert(IOCTL_SERIAL_GET_CHARS == 0x1B0058, "IOCTL_SERIAL_GET_CHARS");
static_assert(IOCTL_SERIAL_SET_CHARS == 0x1B005C, "IOCTL_SERIAL_SET_CHARS");
static_assert(IOCTL_SERIAL_GET_HANDFLOW == 0x1B0060, "IOCTL_SERIAL_GET_HANDFLOW");
static_assert(IOCTL_SERIAL_SET_HANDFLOW == 0x1B0064, "IOCTL_SERIAL_SET_HANDFLOW");
static_assert(IOCTL_SERIAL_GET_MODEMSTATUS == 0x1B0068, "IOCTL_SERIAL_GET_MODEMSTATUS");
static_assert(IOCTL_SERIAL_GET_COMMSTATUS == 0x1B006C, "IOCTL_SERIAL_GET_COMMSTATUS");
static_assert(IOCTL_SERIAL_XOFF_COUNTER == 0x1B0070, "IOCTL_SERIAL_XOFF_COUNTER");
static_assert(IOCTL_SERIAL_GET_PROPERTIES == 0x1B0074, "IOCTL_SERIAL_GET_PROPERTIES");
static_assert(IOCTL_SERIAL_GET_DTRRTS == 0x1B0078, "IOCTL_SERIAL_GET_DTRRTS");
static_assert(IOCTL_SERIAL_LSRMST_INSERT == 0x1B007C, "IOCTL_SERIAL_LSRMST_INSERT");
static_assert(IOCTL_SERIAL_CONFIG_SIZE == 0x1B0080, "IOCTL_SERIAL_CONFIG_SIZE");
static_assert(IOCTL_SERIAL_GET_STATS == 0x1B008C, "IOCTL_SERIAL_GET_STATS");
static_assert(IOCTL_SERIAL_CLEAR_STATS == 0x1B0090, "IOCTL_SERIAL_CLEAR_STATS");
static_assert(IOCTL_SERIAL_GET_MODEM_CONTROL == 0x1B0094, "IOCTL_SERIAL_GET_MODEM_CONTROL");
static_assert(IOCTL_SERIAL_SET_MODEM_CONTROL == 0x1B0098, "IOCTL_SERIAL_SET_MODEM_CONTROL");
static_assert(IOCTL_SERIAL_SET_FIFO_CONTROL == 0x1B009C, "IOCTL_SERIAL_SET_FIFO_CONTROL");
static_assert(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE == 0x1B0004, "IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE");
static_assert(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE == 0x1B0008, "IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE");
static_assert(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS == 0x1B000C, "IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS");
static_assert(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS == 0x1B0010, "IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS");

/* Line control */
static_assert(STOP_BIT_1 == 0 && STOP_BITS_1_5 == 1 && STOP_BITS_2 == 2, "STOP_BIT*");
static_assert(NO_PARITY == 0 && ODD_PARITY == 1 && EVEN_PARITY == 2 && MARK_PARITY == 3 && SPACE_PARITY == 4,
              "*_PARITY");

/* Wait events */
static_assert(SERIAL_EV_RXCHAR == 0x0001 && SERIAL_EV_RXFLAG == 0x0002 && SERIAL_EV_TXEMPTY == 0x0004 &&
                  SERIAL_EV_CTS == 0x0008 && SERIAL_EV_DSR == 0x0010 && SERIAL_EV_RLSD == 0x0020 &&
                  SERIAL_EV_BREAK == 0x0040 && SERIAL_EV_ERR == 0x0080 && SERIAL_EV_RING == 0x0100 &&
                  SERIAL_EV_PERR == 0x0200 && SERIAL_EV_RX80FULL == 0x0400 && SERIAL_EV_EVENT1 == 0x0800 &&
                  SERIAL_EV_EVENT2 == 0x1000,
              "SERIAL_EV_*");

/* Purge */
static_assert(SERIAL_PURGE_TXABORT == 1 && SERIAL_PURGE_RXABORT == 2 && SERIAL_PURGE_TXCLEAR == 4 &&
                  SERIAL_PURGE_RXCLEAR == 8,
              "SERIAL_PURGE_*");

/* Errors */
static_assert(SERIAL_ERROR_BREAK == 0x01 && SERIAL_ERROR_FRAMING == 0x02 && SERIAL_ERROR_OVERRUN == 0x04 &&
                  SERIAL_ERROR_QUEUEOVERRUN == 0x08 && SERIAL_ERROR_PARITY == 0x10,
              "SERIAL_ERROR_*");

/* Handshake */
static_assert(SERIAL_DTR_MASK == 0x03 && SERIAL_DTR_CONTROL == 0x01 && SERIAL_DTR_HANDSHAKE == 0x02 &&
                  SERIAL_CTS_HANDSHAKE == 0x08 && SERIAL_DSR_HANDSHAKE == 0x10 && SERIAL_DCD_HANDSHAKE == 0x20 &&
                  SERIAL_OUT_HANDSHAKEMASK == 0x38 && SERIAL_DSR_SENSITIVITY == 0x40,
              "ControlHandShake bits");
static_assert(SERIAL_ERROR_ABORT == 0x80000000u, "SERIAL_ERROR_ABORT");
static_assert(SERIAL_CONTROL_INVALID == 0x7FFFFF84, "SERIAL_CONTROL_INVALID");

/* Flow control */
static_assert(SERIAL_AUTO_TRANSMIT == 0x01 && SERIAL_AUTO_RECEIVE == 0x02 && SERIAL_ERROR_CHAR == 0x04 &&
                  SERIAL_NULL_STRIPPING == 0x08 && SERIAL_BREAK_CHAR == 0x10 && SERIAL_RTS_MASK == 0xC0 &&
                  SERIAL_RTS_CONTROL == 0x40 && SERIAL_RTS_HANDSHAKE == 0x80 && SERIAL_TRANSMIT_TOGGLE == 0xC0,
              "FlowReplace bits");
static_assert(SERIAL_XOFF_CONTINUE == 0x80000000u, "SERIAL_XOFF_CONTINUE");
static_assert(SERIAL_FLOW_INVALID == 0x7FFFFF20, "SERIAL_FLOW_INVALID");

/* Hold reasons */
static_assert(SERIAL_TX_WAITING_FOR_CTS == 0x01 && SERIAL_TX_WAITING_FOR_DSR == 0x02 &&
                  SERIAL_TX_WAITING_FOR_DCD == 0x04 && SERIAL_TX_WAITING_FOR_XON == 0x08 &&
                  SERIAL_TX_WAITING_XOFF_SENT == 0x10 && SERIAL_TX_WAITING_ON_BREAK == 0x20 &&
                  SERIAL_RX_WAITING_FOR_DSR == 0x40,
              "HoldReasons bits");

/* Line states */
static_assert(SERIAL_DTR_STATE == 0x01 && SERIAL_RTS_STATE == 0x02 && SERIAL_CTS_STATE == 0x10 &&
                  SERIAL_DSR_STATE == 0x20 && SERIAL_RI_STATE == 0x40 && SERIAL_DCD_STATE == 0x80,
              "SERIAL_*_STATE");

/* Status insertion */
static_assert(SERIAL_LSRMST_ESCAPE == 0 && SERIAL_LSRMST_LSR_DATA == 1 && SERIAL_LSRMST_LSR_NODATA == 2 &&
                  SERIAL_LSRMST_MST == 3,
              "SERIAL_LSRMST_*");

/* COMMPROP sets */
static_assert(SERIAL_SP_SERIALCOMM == 1 && SERIAL_SP_RS232 == 1 && SERIAL_SP_MODEM == 6, "SERIAL_SP_* types");
static_assert(SERIAL_PCF_DTRDSR == 0x0001 && SERIAL_PCF_RTSCTS == 0x0002 && SERIAL_PCF_CD == 0x0004 &&
                  SERIAL_PCF_PARITY_CHECK == 0x0008 && SERIAL_PCF_XONXOFF == 0x0010 && SERIAL_PCF_SETXCHAR == 0x0020 &&
                  SERIAL_PCF_TOTALTIMEOUTS == 0x0040 && SERIAL_PCF_INTTIMEOUTS == 0x0080 &&
                  SERIAL_PCF_SPECIALCHARS == 0x0100 && SERIAL_PCF_16BITMODE == 0x0200,
              "SERIAL_PCF_*");
static_assert(SERIAL_SP_PARITY == 0x0001 && SERIAL_SP_BAUD == 0x0002 && SERIAL_SP_DATABITS == 0x0004 &&
                  SERIAL_SP_STOPBITS == 0x0008 && SERIAL_SP_HANDSHAKING == 0x0010 && SERIAL_SP_PARITY_CHECK == 0x0020 &&
                  SERIAL_SP_CARRIER_DETECT == 0x0040,
              "SERIAL_SP_* settable parameters");
static_assert(SERIAL_BAUD_075 == 0x00000001 && SERIAL_BAUD_110 == 0x00000002 && SERIAL_BAUD_134_5 == 0x00000004 &&
                  SERIAL_BAUD_150 == 0x00000008 && SERIAL_BAUD_300 == 0x00000010 && SERIAL_BAUD_600 == 0x00000020 &&
                  SERIAL_BAUD_1200 == 0x00000040 && SERIAL_BAUD_1800 == 0x00000080 &&
                  SERIAL_BAUD_2400 == 0x00000100 && SERIAL_BAUD_4800 == 0x00000200 &&
                  SERIAL_BAUD_7200 == 0x00000400 && SERIAL_BAUD_9600 == 0x00000800 &&
                  SERIAL_BAUD_14400 == 0x00001000 && SERIAL_BAUD_19200 == 0x00002000 &&
                  SERIAL_BAUD_38400 == 0x00004000 && SERIAL_BAUD_56K == 0x00008000 &&
                  SERIAL_BAUD_128K == 0x00010000 && SERIAL_BAUD_115200 == 0x00020000 &&
                  SERIAL_BAUD_57600 == 0x00040000 && SERIAL_BAUD_USER == 0x10000000,
              "SERIAL_BAUD_*");
static_assert(SERIAL_DATABITS_5 == 0x0001 && SERIAL_DATABITS_6 == 0x0002 && SERIAL_DATABITS_7 == 0x0004 &&
                  SERIAL_DATABITS_8 == 0x0008 && SERIAL_DATABITS_16 == 0x0010 && SERIAL_DATABITS_16X == 0x0020,
              "SERIAL_DATABITS_*");
static_assert(SERIAL_STOPBITS_10 == 0x0001 && SERIAL_STOPBITS_15 == 0x0002 && SERIAL_STOPBITS_20 == 0x0004,
              "SERIAL_STOPBITS_*");
static_assert(SERIAL_PARITY_NONE == 0x0100 && SERIAL_PARITY_ODD == 0x0200 && SERIAL_PARITY_EVEN == 0x0400 &&
                  SERIAL_PARITY_MARK == 0x0800 && SERIAL_PARITY_SPACE == 0x1000,
              "SERIAL_PARITY_*");
