/*
 * Fuzz target: arbitrary functional descriptors through the CDC class library. The input's
 * configuration descriptor becomes a configuration tree; every interface setting of it is given
 * to the class's create (Header, Union, the subclass's descriptors, the MAC string, the union
 * configuration with its own selection and its filtered copy), and each object created is
 * started, asked for its pipes and freed; the CDC modem personality's MCPC check reads the
 * setting's line-model descriptors first. The device answers descriptor reads from the input,
 * the selection as it is asked, and one MAC string. The filter also runs on the raw input.
 * Every input must leave no pool behind.
 *
 * Input: a flags byte (bits 0-1: OsVersionCode 1, 4, 5 or 12; bit 2: the selection succeeds with
 * a failing URB status; bit 3: the MAC string is lower case), then the configuration descriptor.
 */
#include <cdc/cdc_class.h>
#include <ntmodel/model.h>
#include <port/cdc_modem.h>

#include "fuzz_device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const ULONG kOsVersions[4] = {1, 4, 5, 12};

std::vector<uint8_t> g_configuration;
bool g_failSelection = false;
bool g_lowerCaseMac = false;

DriverGlobals g_globals;
PortExtension g_port;
PDEVICE_OBJECT g_device = nullptr;
UCHAR g_configurationHandle[64];

/* The answer to a descriptor read: the device, the input's configuration, the language list and
 * a MAC string for any other string index. */
std::vector<uint8_t> DescriptorAnswer(const struct _URB_CONTROL_DESCRIPTOR_REQUEST &request)
{
    switch (request.DescriptorType) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        return {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        return g_configuration;
    case USB_STRING_DESCRIPTOR_TYPE:
        if (request.Index == 0)
            return {4, 3, 0x09, 0x04};
        else {
            const char *mac = g_lowerCaseMac ? "0a1b2c3d4e5f" : "0A1B2C3D4E5F";
            std::vector<uint8_t> answer = {26, 3};
            for (const char *c = mac; *c != 0; c++) {
                answer.push_back((uint8_t)*c);
                answer.push_back(0);
            }
            return answer;
        }
    default:
        return {};
    }
}

/* A selection: the handle, and each interface entry's pipes numbered (within the URB). */
NTSTATUS AnswerSelection(PURB urb)
{
    struct _URB_SELECT_CONFIGURATION &select = urb->UrbSelectConfiguration;
    if (select.ConfigurationDescriptor == nullptr)
        return STATUS_SUCCESS;
    if (g_failSelection) {
        urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_SUCCESS;
    }
    ForEachSelectionEntry(urb, [](PUSBD_INTERFACE_INFORMATION entry, ULONG room) {
        for (ULONG i = 0; i < entry->NumberOfPipes && i < room; i++) {
            entry->Pipes[i].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>((ULONG_PTR)(i + 1));
            entry->Pipes[i].MaximumPacketSize = 16;
            entry->Pipes[i].EndpointAddress = (UCHAR)(0x80 | (i + 1));
            entry->Pipes[i].PipeType = UsbdPipeTypeInterrupt;
        }
    });
    select.ConfigurationHandle = g_configurationHandle;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS LowerInternalControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto *urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB || urb == nullptr)
        return CompleteFuzzRequest(irp, status);
    if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST &request = urb->UrbControlDescriptorRequest;
        std::vector<uint8_t> answer = DescriptorAnswer(request);
        status = AnswerDescriptorRead(urb, answer);
    } else if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
        status = AnswerSelection(urb);
    }
    return CompleteFuzzRequest(irp, status);
}

/* The data pipes an object hands out lie in its first union interface's records. */
void CheckPipes(CdcClassObject *object)
{
    InterfacePipes pipes;
    if (ORVACDC_GetPipesEx(object, &pipes) != STATUS_SUCCESS || pipes.Kind != CDC_PIPES_KIND)
        __builtin_trap();
    if ((pipes.InPipe != nullptr || pipes.OutPipe != nullptr) && object->UnionSlaveCount == 0)
        __builtin_trap();
    if (object->UnionSlaveCount > CDC_MAXIMUM_UNION_SLAVES)
        __builtin_trap();
}

/* The MCPC check succeeds only with both MCPC capability bits of the Detail it kept. */
void CheckMcpc(AlternateSettingNode *setting)
{
    g_port.McpcControlCapabilities = 0;
    g_port.McpcDataCapabilities = 0;
    if (NT_SUCCESS(ORVAMODEM_CheckMcpcDescriptors(&g_port, setting)) &&
        ((g_port.McpcControlCapabilities & MCPC_CONTROL_CAPABLE) == 0 || (g_port.McpcDataCapabilities & MCPC_DATA_CAPABLE) == 0))
        __builtin_trap();
}

/* Every setting of the tree's configurations through the MCPC check, create, start, get-pipes and free. */
void FuzzObjects(FdoExtension *fdo)
{
    ConfigurationNode *firstConfiguration = fdo->Tree->Configurations;
    for (ConfigurationNode *c = firstConfiguration; c != nullptr; c = NextTreeNode(firstConfiguration, c)) {
        fdo->ConfigurationDescriptor = c->Descriptor;
        for (InterfaceNode *i = c->Interfaces; i != nullptr; i = NextTreeNode(c->Interfaces, i)) {
            for (AlternateSettingNode *s = i->Settings; s != nullptr; s = NextTreeNode(i->Settings, s)) {
                CheckMcpc(s);
                PVOID object = nullptr;
                NTSTATUS status = ORVACDC_CreateObject(g_device, s, &object);
                if (NT_SUCCESS(status) != (object != nullptr))
                    __builtin_trap();
                if (object == nullptr)
                    continue;
                CheckPipes(static_cast<CdcClassObject *>(object));
                if (NT_SUCCESS(ORVACDC_StartObjectEx(object)))
                    ORVACDC_FreeObjectEx(object);
            }
        }
    }
    fdo->ConfigurationDescriptor = nullptr;
    fdo->ConfigurationHandle = nullptr;
}

/* The filter on the raw input, in a pool block of exactly the size it may read. */
void FuzzFilter()
{
    PUSB_CONFIGURATION_DESCRIPTOR block = CopyConfigurationToPool(g_configuration);
    for (ULONG os : {1u, 12u}) {
        PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
        NTSTATUS status = ORVACDC_FilterDescriptors(&copy, block, os);
        if (NT_SUCCESS(status) != (copy != nullptr))
            __builtin_trap();
        if (copy != nullptr) {
            if (copy->wTotalLength < 9 || copy->wTotalLength > block->wTotalLength)
                __builtin_trap();
            ExFreePool(copy);
        }
    }
    ExFreePool(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ntm::Boot();
    g_device = CreateFuzzDevice(&g_globals, LowerInternalControl);
    g_port.DeviceObject = g_device;
    g_port.Fdo = FdoOf(g_device);
    const size_t before = ntm::PoolBlocks().size();
    FdoExtension *fdo = FdoOf(g_device);
    g_globals.OsVersionCode = kOsVersions[data[0] & 3];
    g_failSelection = (data[0] & 4) != 0;
    g_lowerCaseMac = (data[0] & 8) != 0;
    g_configuration.assign(data + 1, data + size);

    FuzzFilter();
    NTSTATUS status;
    fdo->Tree = ORVAUSB_BuildConfigurationTree(g_device, fdo, &status);
    if (fdo->Tree != nullptr) {
        FuzzObjects(fdo);
        ORVAUSB_FreeConfigurationTree(g_device, fdo->Tree);
        ExFreePool(fdo->Tree);
        fdo->Tree = nullptr;
    }
    if (fdo->DeviceDescriptor != nullptr) {
        ExFreePool(fdo->DeviceDescriptor);
        fdo->DeviceDescriptor = nullptr;
    }

    if (ntm::PoolBlocks().size() != before || !ntm::Stops().empty())
        __builtin_trap();
    DeleteFuzzDevice(g_device);
    g_device = nullptr;
    g_port.DeviceObject = nullptr;
    g_port.Fdo = nullptr;
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
