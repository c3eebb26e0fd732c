/* The fuzz targets' framework device above their answering lower device. */
#include "fuzz_device.h"

#include <ntmodel/model.h>

#include <cstddef>
#include <cstring>

namespace {

// A driver entry takes no argument for the target's routine, so CreateFuzzDevice stores it here
// before it loads the lower driver, and LowerEntry copies it into the dispatch table.
PDRIVER_DISPATCH g_lowerInternalControl = nullptr;

NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = g_lowerInternalControl;
    return STATUS_SUCCESS;
}

NTSTATUS FrameworkEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

}  // namespace

PDEVICE_OBJECT CreateFuzzDevice(DriverGlobals *Globals, PDRIVER_DISPATCH LowerInternalControl)
{
    g_lowerInternalControl = LowerInternalControl;
    PDRIVER_OBJECT lowerDriver = ntm::LoadDriver("fuzzusbdevice", LowerEntry);
    PDRIVER_OBJECT driver = ntm::LoadDriver("fuzzframework", FrameworkEntry);
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (lowerDriver == nullptr || driver == nullptr ||
        !NT_SUCCESS(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower)) ||
        !NT_SUCCESS(IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device)))
        __builtin_trap();
    // A device created outside its driver's entry routine keeps this flag until it is cleared by
    // hand; the lower device must be ready before the attach below.
    lower->Flags &= ~DO_DEVICE_INITIALIZING;
    FdoExtension *fdo = FdoOf(device);
    RtlZeroMemory(fdo, sizeof *fdo);
    fdo->DeviceObject = device;
    fdo->DriverObject = driver;
    fdo->Globals = Globals;
    fdo->PoolTag = FRAMEWORK_POOL_TAG;
    KeInitializeSpinLock(&fdo->ExtensionLock);
    // The two events created TRUE let a wait return at once until something resets them; a wait on
    // RemoveEvent blocks until it is set.
    KeInitializeEvent(&fdo->IoQuietEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&fdo->RemoveEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&fdo->PowerDrainEvent, NotificationEvent, TRUE);
    InitializeListHead(&fdo->HoldQueue);
    fdo->LowerDevice = IoAttachDeviceToDeviceStack(device, lower);
    if (fdo->LowerDevice == nullptr)
        __builtin_trap();
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

void DeleteFuzzDevice(PDEVICE_OBJECT Device)
{
    // Read first, because the extension that holds the pointer goes away with the device.
    PDEVICE_OBJECT lower = FdoOf(Device)->LowerDevice;
    IoDetachDevice(lower);
    IoDeleteDevice(Device);
    IoDeleteDevice(lower);
}

NTSTATUS AnswerDescriptorRead(PURB Urb, const std::vector<uint8_t> &Answer)
{
    struct _URB_CONTROL_DESCRIPTOR_REQUEST &request = Urb->UrbControlDescriptorRequest;
    // The shorter length wins: an 18-byte answer to a 9-byte read gives 9 bytes, to a 255-byte
    // read 18. An empty answer succeeds with length 0.
    size_t n = Answer.size() < request.TransferBufferLength ? Answer.size() : request.TransferBufferLength;
    if (n > 0)
        memcpy(request.TransferBuffer, Answer.data(), n);
    request.TransferBufferLength = (ULONG)n;
    Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS CompleteFuzzRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the parameter, since the IRP may be freed once it is completed.
    return Status;
}

PUSB_CONFIGURATION_DESCRIPTOR CopyConfigurationToPool(const std::vector<uint8_t> &Input)
{
    std::vector<uint8_t> raw = Input;
    // Padding to 9 bytes comes first so that bytes 2 and 3 exist when the total is read. Input 09
    // 02 20 00 grows to 9 bytes, then to its total of 0x20, 32 bytes.
    raw.resize(raw.size() < 9 ? 9 : raw.size(), 0);
    const size_t total = raw[2] | raw[3] << 8;
    if (raw.size() < total)
        raw.resize(total, 0);
    auto *block = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, raw.size(), 'zzuF'));
    memcpy(block, raw.data(), raw.size());
    return block;
}

void ForEachSelectionEntry(PURB Urb, void (*Fill)(PUSBD_INTERFACE_INFORMATION Entry, ULONG Room))
{
    PUCHAR cursor = reinterpret_cast<PUCHAR>(&Urb->UrbSelectConfiguration.Interface);
    PUCHAR end = reinterpret_cast<PUCHAR>(Urb) + Urb->UrbHeader.Length;
    const size_t head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    while ((size_t)(end - cursor) >= head) {
        auto *entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        // Refusing a Length below the head also stops a zero Length from looping forever and keeps
        // the subtraction below from wrapping.
        if (entry->Length < head || (size_t)(end - cursor) < entry->Length)
            break;
        // A partial pipe record is rounded away. Fill must leave Length intact, as the step to the
        // next entry reads it again.
        Fill(entry, (ULONG)((entry->Length - head) / sizeof(USBD_PIPE_INFORMATION)));
        cursor += entry->Length;
    }
}
