/*
 * Fuzz target: arbitrary device and configuration descriptors through the bus build's normaliser
 * and configuration tree, the bus driver's function list of every configuration, the child
 * configuration of every record and the list's freeing. The model is booted once; a bus device
 * (FdoExtension and BusExtension) sits on a lower device that answers every descriptor read from
 * the input. Every input must leave no pool behind and stop nothing.
 *
 * Input: a flags byte (bit 0: EnableChildPerTAMode; bit 1: fake missing interfaces; bits 2-3:
 * OsVersionCode 1, 4, 5 or 12; bit 4: an 18-byte device descriptor follows), the device's number
 * of configurations (modulo 4), then the configuration descriptor set the device answers for
 * every index.
 */
#include <bus.h>
#include <ntmodel/model.h>

#include "descriptor_device.h"

#include <cstddef>
#include <cstdint>

namespace {

const ULONG kOsVersions[4] = {1, 4, 5, 12};

DriverGlobals g_globals;
BusExtension g_bus;
PDEVICE_OBJECT g_lower = nullptr;
PDEVICE_OBJECT g_device_object = nullptr;

NTSTATUS BusEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

/* A bus device as far as the descriptor reads and the function model need one. */
void CreateDevices()
{
    g_lower = fuzzdevice::CreateLowerDevice();
    PDRIVER_OBJECT driver = ntm::LoadDriver("fuzzbus", BusEntry);
    if (driver == nullptr ||
        !NT_SUCCESS(ORVAUSB_CreateDeviceObject(driver, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device_object)))
        __builtin_trap();
    FdoExtension *fdo = FdoOf(g_device_object);
    fdo->DeviceObject = g_device_object;
    fdo->DriverObject = driver;
    fdo->Globals = &g_globals;
    fdo->PoolTag = FRAMEWORK_POOL_TAG;
    fdo->Pdo = g_lower;
    fdo->DriverExtension = &g_bus;
    KeInitializeSpinLock(&fdo->ExtensionLock);
    InitializeListHead(&fdo->HoldQueue);
    g_bus.BusDevice = g_device_object;
    g_bus.BusFdo = fdo;
    fdo->LowerDevice = IoAttachDeviceToDeviceStack(g_device_object, g_lower);
    if (fdo->LowerDevice == nullptr)
        __builtin_trap();
    g_device_object->Flags &= ~DO_DEVICE_INITIALIZING;
}

/* The list of one configuration: every record's child configuration, which must describe
 * itself within its own length; then the list and the MCPC records are freed. */
void FuzzFunctionList(ConfigurationTree *tree, ConfigurationNode *configuration)
{
    tree->SelectedConfiguration = configuration;
    NTSTATUS status;
    FunctionRecord *root = ORVACDCBUS_BuildFunctionList(&status, configuration);
    if (NT_SUCCESS(status) != (root != nullptr))
        __builtin_trap();
    if (root != nullptr) {
        for (FunctionRecord *r = root->AllNext; r != root; r = r->AllNext) {
            PUSB_CONFIGURATION_DESCRIPTOR child = ORVACDCBUS_BuildChildConfiguration(&status, r);
            if (NT_SUCCESS(status) != (child != nullptr))
                __builtin_trap();
            if (child == nullptr)
                continue;
            if (child->bLength != 9 || child->wTotalLength < 9)
                __builtin_trap();
            for (PUSB_COMMON_DESCRIPTOR d = ORVAUSB_NextDescriptor(child, nullptr, DESCRIPTOR_MATCH_ANY); d != nullptr;
                 d = ORVAUSB_NextDescriptor(child, d, DESCRIPTOR_MATCH_ANY)) {
                if (d->bDescriptorType == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE)
                    __builtin_trap();
            }
            ExFreePool(child);
        }
    }
    ORVACDCBUS_FreeFunctionList(root);
    ORVACDCBUS_ReleaseMcpcArbitrations(configuration);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ntm::Boot();
    CreateDevices();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    size_t at = 2;
    fuzzdevice::Answers &answers = fuzzdevice::CurrentAnswers();
    answers.device = fuzzdevice::DeviceDescriptor(0);
    if ((flags & 0x10) != 0) {
        if (size < at + fuzzdevice::kDeviceDescriptorLength)
            return 0;
        answers.device.assign(data + at, data + at + fuzzdevice::kDeviceDescriptorLength);
        at += fuzzdevice::kDeviceDescriptorLength;
    }
    answers.device[fuzzdevice::kNumConfigurationsOffset] = data[1] % 4;
    answers.configuration.assign(data + at, data + size);

    const size_t before = ntm::PoolBlocks().size();
    FdoExtension *fdo = FdoOf(g_device_object);
    g_globals.OsVersionCode = kOsVersions[(flags >> 2) & 3];
    fdo->FakeMissingInterfaces = (flags & 0x02) != 0 ? TRUE : FALSE;
    g_bus.EnableChildPerTAMode = flags & 0x01;

    NTSTATUS status;
    ConfigurationTree *tree = ORVAUSB_BuildConfigurationTree(g_device_object, fdo, &status);
    if (NT_SUCCESS(status) != (tree != nullptr))
        __builtin_trap();
    if (tree != nullptr) {
        fdo->Tree = tree;
        ConfigurationNode *first = tree->Configurations;
        for (ConfigurationNode *c = first; c != nullptr; c = NextTreeNode(first, c))
            FuzzFunctionList(tree, c);
        ORVAUSB_FreeConfigurationTree(g_device_object, tree);
        ExFreePool(tree);
        fdo->Tree = nullptr;
    }
    if (fdo->DeviceDescriptor != nullptr) {
        ExFreePool(fdo->DeviceDescriptor);
        fdo->DeviceDescriptor = nullptr;
    }
    if (ntm::PoolBlocks().size() != before || !ntm::Stops().empty())
        __builtin_trap();
    return 0;
}
