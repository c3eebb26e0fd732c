/*
 * Fuzz target: arbitrary configuration descriptors with MDLM and OBEX interfaces through what the
 * OBEX and diagnostic-serial builds do with them. The input's configuration becomes a tree; every
 * interface setting goes to the MDLM key's create (the GUID check, the Header, the optional Union,
 * the union configuration with its own selection), and a created object is bound, asked for its
 * pipes, its data interface's bulk setting selected (ORVAMODEM_SelectBulkAlternate) and released;
 * every OBEX setting goes the same way through the CDC key's create, start and free. The device
 * answers descriptor reads from the input and every selection as it is asked. Each input boots
 * the model and shuts it down, so nothing may be left.
 *
 * Input: a flags byte (bits 0-1: OsVersionCode 1, 4, 5 or 12; bit 2: selections succeed with a
 * failing URB status; bit 3: the pipes answered have a packet size of 0), then the configuration.
 */
#include <cdc/cdc_class.h>
#include <ntmodel/model.h>
#include <port/data_interface.h>

#include "fuzz_device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const ULONG kOsVersions[4] = {1, 4, 5, 12};
const uint8_t kDiagnosticGuid[16] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                     0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};

std::vector<uint8_t> g_configuration;
bool g_failSelections = false;
bool g_zeroPackets = false;

DriverGlobals g_globals;
PortExtension g_port;
PDEVICE_OBJECT g_device = nullptr;
UCHAR g_configurationHandle[64];

/* Each interface entry of a selection gets numbered pipes, alternately IN and OUT, as many as it
 * has room for. */
VOID FillPipes(PUSBD_INTERFACE_INFORMATION Entry, ULONG Room)
{
    for (ULONG i = 0; i < Entry->NumberOfPipes && i < Room; i++) {
        Entry->Pipes[i].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>((ULONG_PTR)(i + 1));
        Entry->Pipes[i].MaximumPacketSize = g_zeroPackets ? 0 : 64;
        Entry->Pipes[i].EndpointAddress = (UCHAR)((i & 1) == 0 ? 0x80 | (i + 1) : i + 1);
        Entry->Pipes[i].PipeType = UsbdPipeTypeBulk;
    }
}

/* A SELECT_INTERFACE's one entry, when it lies whole within the URB. */
VOID AnswerEntry(PUSBD_INTERFACE_INFORMATION Entry, const PUCHAR End)
{
    const size_t head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    if ((size_t)(End - reinterpret_cast<PUCHAR>(Entry)) < head || Entry->Length < head ||
        (size_t)(End - reinterpret_cast<PUCHAR>(Entry)) < Entry->Length)
        return;
    FillPipes(Entry, (ULONG)((Entry->Length - head) / sizeof(USBD_PIPE_INFORMATION)));
}

NTSTATUS AnswerSelection(PURB Urb)
{
    PUCHAR end = reinterpret_cast<PUCHAR>(Urb) + Urb->UrbHeader.Length;
    if (g_failSelections) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_SUCCESS;
    }
    if (Urb->UrbHeader.Function == URB_FUNCTION_SELECT_INTERFACE) {
        AnswerEntry(&Urb->UrbSelectInterface.Interface, end);
        Urb->UrbSelectInterface.ConfigurationHandle = g_configurationHandle;
    } else {
        struct _URB_SELECT_CONFIGURATION &select = Urb->UrbSelectConfiguration;
        if (select.ConfigurationDescriptor == nullptr)
            return STATUS_SUCCESS;
        ForEachSelectionEntry(Urb, FillPipes);
        select.ConfigurationHandle = g_configurationHandle;
    }
    Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS LowerInternalControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto *urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB || urb == nullptr)
        return CompleteFuzzRequest(irp, status);
    const USHORT function = urb->UrbHeader.Function;
    if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST &request = urb->UrbControlDescriptorRequest;
        std::vector<uint8_t> answer;
        if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE)
            answer = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
        else if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE)
            answer = g_configuration;
        status = AnswerDescriptorRead(urb, answer);
    } else if (function == URB_FUNCTION_SELECT_CONFIGURATION || function == URB_FUNCTION_SELECT_INTERFACE) {
        status = AnswerSelection(urb);
    }
    return CompleteFuzzRequest(irp, status);
}

/* Whether the setting's descriptors (up to the next interface descriptor, inside wTotalLength)
 * hold an MDLM descriptor of 21 bytes or more with the diagnostic GUID: the only ones that may
 * make an MDLM object. */
bool HasWholeDiagnosticMdlm(const ConfigurationNode *configuration, const AlternateSettingNode *setting)
{
    const auto *start = reinterpret_cast<const uint8_t *>(configuration->Descriptor);
    const size_t total = configuration->Descriptor->wTotalLength;
    size_t at = (size_t)(reinterpret_cast<const uint8_t *>(setting->Descriptor) - start);
    at += start[at];
    while (at + 2 <= total && start[at] >= 2 && at + start[at] <= total && start[at + 1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        const uint8_t *d = start + at;
        if (d[1] == CDC_CS_INTERFACE && d[0] >= 3 && d[2] == CDC_MDLM_SUBTYPE)
            return d[0] >= 21 && memcmp(d + 5, kDiagnosticGuid, sizeof kDiagnosticGuid) == 0;
        at += d[0];
    }
    return false;
}

/* The bound object's data interface through the builds' open and close selections. */
void SelectDataSettings()
{
    g_port.InPipeNeedsReset = TRUE;
    ORVAMODEM_SelectBulkAlternate(g_device);
    InterfaceNode *data = ORVAMODEM_DataInterfaceOf(static_cast<CdcClassObject *>(FdoOf(g_device)->ClassObject));
    if (data == nullptr)
        __builtin_trap();
    ORVAUSB_SelectAlternateSetting(g_device, data->InterfaceNumber, 0);
}

/* The MDLM key's pipes are the MDLM interface's own current setting's. */
void CheckMdlmPipes(CdcClassObject *object)
{
    InterfacePipes pipes;
    if (ORVACDC_GetMdlmPipes(g_device, &pipes) != STATUS_SUCCESS || pipes.Kind != CDC_PIPES_KIND)
        __builtin_trap();
    AlternateSettingNode *current = object->CommunicationInterface->CurrentSetting;
    if (pipes.InterfaceInformation != (current != nullptr ? current->InterfaceInformation : nullptr))
        __builtin_trap();
    if ((pipes.InPipe != nullptr && !(pipes.InPipe->EndpointAddress & 0x80)) ||
        (pipes.OutPipe != nullptr && (pipes.OutPipe->EndpointAddress & 0x80)))
        __builtin_trap();
}

void FuzzMdlm(FdoExtension *fdo, ConfigurationNode *configuration, AlternateSettingNode *setting)
{
    PVOID object = nullptr;
    NTSTATUS status = ORVACDC_CreateMdlmObject(g_device, setting, &object);
    if (NT_SUCCESS(status) != (object != nullptr))
        __builtin_trap();
    if (object == nullptr)
        return;
    if (!HasWholeDiagnosticMdlm(configuration, setting) || setting->Descriptor->bInterfaceSubClass != CDC_SUBCLASS_MDLM)
        __builtin_trap();
    fdo->ClassObject = object;
    fdo->BoundMatchKey = &MdlmMatchKey;
    CheckMdlmPipes(static_cast<CdcClassObject *>(object));
    SelectDataSettings();
    CheckMdlmPipes(static_cast<CdcClassObject *>(object));
    if (ORVACDC_ReleaseMdlmObject(g_device) != STATUS_SUCCESS || fdo->ClassObject != nullptr)
        __builtin_trap();
    fdo->BoundMatchKey = nullptr;
}

void FuzzObex(FdoExtension *fdo, AlternateSettingNode *setting)
{
    if (setting->Descriptor->bInterfaceSubClass != CDC_SUBCLASS_OBEX)
        return;
    PVOID object = nullptr;
    NTSTATUS status = ORVACDC_CreateObject(g_device, setting, &object);
    if (NT_SUCCESS(status) != (object != nullptr))
        __builtin_trap();
    if (object == nullptr || !NT_SUCCESS(ORVACDC_StartObjectEx(object)))
        return;
    fdo->ClassObject = object;
    fdo->BoundMatchKey = &CdcMatchKey;
    SelectDataSettings();
    ORVACDC_FreeObject(g_device);
    fdo->BoundMatchKey = nullptr;
}

void FuzzSettings(FdoExtension *fdo)
{
    ConfigurationNode *first = fdo->Tree->Configurations;
    for (ConfigurationNode *c = first; c != nullptr; c = NextTreeNode(first, c)) {
        fdo->ConfigurationDescriptor = c->Descriptor;
        for (InterfaceNode *i = c->Interfaces; i != nullptr; i = NextTreeNode(c->Interfaces, i)) {
            for (AlternateSettingNode *s = i->Settings; s != nullptr; s = NextTreeNode(i->Settings, s)) {
                FuzzMdlm(fdo, c, s);
                FuzzObex(fdo, s);
                fdo->ConfigurationHandle = nullptr;
            }
        }
    }
    fdo->ConfigurationDescriptor = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ntm::Boot();
    g_device = CreateFuzzDevice(&g_globals, LowerInternalControl);
    FdoExtension *fdo = FdoOf(g_device);
    memset(static_cast<void *>(&g_port), 0, sizeof g_port);
    g_port.DeviceObject = g_device;
    g_port.Fdo = fdo;
    fdo->DriverExtension = &g_port;
    g_globals.OsVersionCode = kOsVersions[data[0] & 3];
    g_failSelections = (data[0] & 4) != 0;
    g_zeroPackets = (data[0] & 8) != 0;
    g_configuration.assign(data + 1, data + size);

    NTSTATUS status;
    fdo->Tree = ORVAUSB_BuildConfigurationTree(g_device, fdo, &status);
    if (fdo->Tree != nullptr) {
        FuzzSettings(fdo);
        ORVAUSB_FreeConfigurationTree(g_device, fdo->Tree);
        ExFreePool(fdo->Tree);
        fdo->Tree = nullptr;
    }
    if (fdo->DeviceDescriptor != nullptr) {
        ExFreePool(fdo->DeviceDescriptor);
        fdo->DeviceDescriptor = nullptr;
    }
    fdo->DriverExtension = nullptr;
    DeleteFuzzDevice(g_device);
    g_device = nullptr;
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
