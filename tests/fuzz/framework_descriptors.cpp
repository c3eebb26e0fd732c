/*
 * Fuzz target: arbitrary configuration descriptors through the framework's normaliser, the
 * search routines and the configuration-tree builder. Each input gets a fresh boot of the model
 * in which a framework device sits on a lower device that answers every descriptor read from the
 * input, as a USB device would (the first bytes asked for); the boot is shut down after it, so
 * nothing of one input is left for the next (libFuzzer's leak check stays on). Every input must
 * leave nothing behind, and every copy the normaliser hands out must walk cleanly within its own
 * wTotalLength.
 *
 * Input: a flags byte (bits 0-1: OsVersionCode 1, 4, 5 or 12; bit 2: fake missing interfaces),
 * MinimumIntPipeInterval (modulo 33), the device's number of configurations (modulo 4), then
 * the configuration descriptor set the device answers for every index.
 */
#include <framework/framework.h>
#include <ntmodel/model.h>

#include "fuzz_device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const ULONG kOsVersions[4] = {1, 4, 5, 12};

std::vector<uint8_t> g_configuration;
uint8_t g_configurations = 1;

DriverGlobals g_globals;
PDEVICE_OBJECT g_device = nullptr;

/* The device: a whole device descriptor, and the input's set for every configuration index. */
NTSTATUS LowerInternalControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto *urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && urb != nullptr &&
        urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST &request = urb->UrbControlDescriptorRequest;
        std::vector<uint8_t> answer;
        if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE)
            answer = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, g_configurations};
        else if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && request.Index < g_configurations)
            answer = g_configuration;
        status = AnswerDescriptorRead(urb, answer);
    }
    return CompleteFuzzRequest(irp, status);
}

/* A normalised copy: a 9-byte header and descriptors of 2 bytes or more that end exactly at
 * wTotalLength, which the search routines walk without leaving it. */
void CheckCopy(PUSB_CONFIGURATION_DESCRIPTOR copy)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(copy);
    if (copy->bLength != 9 || copy->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || copy->wTotalLength < 9)
        __builtin_trap();
    size_t at = 9;
    while (at < copy->wTotalLength) {
        if (bytes[at] < 2 || at + bytes[at] > copy->wTotalLength)
            __builtin_trap();
        at += bytes[at];
    }
    for (PUSB_COMMON_DESCRIPTOR d = ORVAUSB_NextDescriptor(copy, nullptr, DESCRIPTOR_MATCH_ANY); d != nullptr;
         d = ORVAUSB_NextDescriptor(copy, d, DESCRIPTOR_MATCH_ANY)) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(d);
        if (p < bytes + 9 || p + d->bLength > bytes + copy->wTotalLength)
            __builtin_trap();
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE)
            ORVAUSB_FindClassDescriptor(copy, d, 0x24, DESCRIPTOR_MATCH_ANY);
    }
}

/* The normaliser on the raw set itself, in a pool block of exactly the size it may read. */
void FuzzNormalizer(FdoExtension *fdo, bool fake)
{
    PUSB_CONFIGURATION_DESCRIPTOR block = CopyConfigurationToPool(g_configuration);
    PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
    NTSTATUS status = ORVAUSB_NormalizeConfigurationDescriptor(&copy, fdo, block, fake ? TRUE : FALSE);
    ExFreePool(block);
    if (NT_SUCCESS(status) != (copy != nullptr))
        __builtin_trap();
    if (copy != nullptr) {
        CheckCopy(copy);
        ExFreePool(copy);
    }
}

/* The tree from the device's answers; each node is visited and each configuration's
 * select-configuration request built. */
void FuzzTree(FdoExtension *fdo)
{
    NTSTATUS status;
    ConfigurationTree *tree = ORVAUSB_BuildConfigurationTree(g_device, fdo, &status);
    if (NT_SUCCESS(status) != (tree != nullptr))
        __builtin_trap();
    if (tree != nullptr) {
        ConfigurationNode *first = tree->Configurations;
        for (ConfigurationNode *c = first; c != nullptr; c = NextTreeNode(first, c)) {
            CheckCopy(c->Descriptor);
            ULONG interfaces = 0;
            for (InterfaceNode *i = c->Interfaces; i != nullptr; i = NextTreeNode(c->Interfaces, i)) {
                interfaces++;
                for (AlternateSettingNode *s = i->Settings; s != nullptr; s = NextTreeNode(i->Settings, s)) {
                    ULONG endpoints = 0;
                    for (EndpointNode *e = s->Endpoints; e != nullptr; e = NextTreeNode(s->Endpoints, e))
                        endpoints += e->Descriptor->bLength >= 7 ? 1 : 0;
                    if (endpoints != s->NumEndpoints || s->Descriptor->bLength < 9)
                        __builtin_trap();
                }
                if (i->Settings == nullptr || i->Settings->AlternateSetting != 0)
                    __builtin_trap();
            }
            if (interfaces != c->NumInterfaces)
                __builtin_trap();
            ULONG size = 0;
            PURB urb = ORVAUSB_BuildSelectConfigurationUrb(c, &size);
            if ((urb == nullptr) != (size > 0xFFFF))
                __builtin_trap();
            if (urb != nullptr)
                ExFreePool(urb);
        }
        ORVAUSB_FreeConfigurationTree(g_device, tree);
        ExFreePool(tree);
    }
    if (fdo->DeviceDescriptor != nullptr) {
        ExFreePool(fdo->DeviceDescriptor);
        fdo->DeviceDescriptor = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    ntm::Boot();
    g_device = CreateFuzzDevice(&g_globals, LowerInternalControl);
    FdoExtension *fdo = FdoOf(g_device);
    g_globals.OsVersionCode = kOsVersions[data[0] & 3];
    const bool fake = (data[0] & 4) != 0;
    fdo->FakeMissingInterfaces = fake ? TRUE : FALSE;
    fdo->MinimumIntPipeInterval = data[1] % 33;
    g_configurations = data[2] % 4;
    g_configuration.assign(data + 3, data + size);

    FuzzNormalizer(fdo, fake);
    FuzzTree(fdo);

    DeleteFuzzDevice(g_device);
    g_device = nullptr;
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
