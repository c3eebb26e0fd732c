/* The I/O manager's records of driver and device objects, shared by its sources. */
#pragma once

#include "internal.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

struct _DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    void *ModelRecord;
};

namespace ntm {

struct DeviceNode;

struct DeviceRec {
    PDEVICE_OBJECT device = nullptr;
    std::u16string name;            // empty for an unnamed device
    PDEVICE_OBJECT attachedTo = nullptr;
    bool deletePending = false;
    LONG_PTR pointerRefs = 1;       // the creation reference, dropped by IoDeleteDevice
    DeviceNode *node = nullptr;     // for a PDO: its device node (PnP manager)
    std::function<void()> onFree;   // managers' cleanup when the object goes
};

struct DriverRec {
    PDRIVER_OBJECT driver = nullptr;
    std::u16string name;            // "\Driver\<service>"
    std::u16string service;
    std::u16string registryPath;
    void *image = nullptr;          // dlopen handle for a driver image
    std::map<PVOID, std::unique_ptr<char[]>> extensions;
    bool unloading = false;
};

DeviceRec *RecOf(PDEVICE_OBJECT device);
DriverRec *RecOf(PDRIVER_OBJECT driver);

/* Completes an IRP with STATUS_INVALID_DEVICE_REQUEST: the default dispatch entry. */
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);

/* Normalises an object-namespace name: \DosDevices\ and \??\ become \GLOBAL??\. */
std::u16string NormaliseName(const std::u16string &name);

/* Resolves a name (following links) to a device, and the rest of the path below it. */
PDEVICE_OBJECT ResolveDevice(const std::u16string &name, std::u16string *remainder);

/* Every live device object, in creation order. */
std::vector<PDEVICE_OBJECT> LiveDevices();

/* Registers a reference-counted object other than a device (a file object); onZero runs
 * when its last reference goes. */
void RegisterObject(PVOID object, std::function<void()> onZero);
bool ReferenceOtherObject(PVOID object, int delta, LONG_PTR *refs);
bool IsDeviceObject(const void *p);
/* Called when an open of the device ends: frees a deleted device nobody references. */
void NoteDeviceClosed(PDEVICE_OBJECT device);

void ResetObjects();
std::vector<std::string> ObjectLeaks();

}  // namespace ntm
