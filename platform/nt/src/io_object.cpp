/*
 * Driver and device objects, device stacks, the object namespace with its symbolic
 * links, driver-object extensions, object references, and loading and unloading of
 * drivers (functions in the test program or driver images under the drivers folder).
 */
#include "faults.h"
#include "irp.h"
#include "io_internal.h"
#include "pool.h"
#include "scheduler.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace ntm;

namespace {

// Models the object side of the I/O manager in process-wide tables: names, devices, drivers and
// other counted objects. LoadDriver builds a driver object and runs its entry routine, which
// creates devices, stacks them and links names to them; ResolveDevice later follows those names
// back to a device. A device's memory outlives IoDeleteDevice until its last reference and last
// open are gone, so both ObfDereferenceObject and NoteDeviceClosed end in MaybeFreeDevice.
// UnloadDriver expects the driver's devices to be gone first, and ResetObjects drops whatever is
// left without running driver code.
struct NameEntry {
    std::u16string display;
    PDEVICE_OBJECT device = nullptr;  // a device name
    std::u16string target;            // a symbolic link
};

// Devices and symbolic links share this one table, so a link cannot take a device's name or the
// reverse. An entry with a null device is a link.
std::map<std::u16string, NameEntry> g_names;   // key: upper-cased normalised name
// Owns the records; the device objects themselves are calloc blocks that FreeDevice or
// ResetObjects must free.
std::map<PDEVICE_OBJECT, std::unique_ptr<DeviceRec>> g_devices;
// In creation order, deleted devices included until they are freed; the pointer-keyed map gives no
// such order.
std::vector<PDEVICE_OBJECT> g_deviceOrder;
std::map<PDRIVER_OBJECT, std::unique_ptr<DriverRec>> g_drivers;
/* Other referenced objects (file objects): one creation reference, freed at zero. */
struct OtherObject {
    LONG_PTR refs;
    std::function<void()> onZero;
};
std::map<PVOID, OtherObject> g_others;
// Raised before use, so the first generated name is \Device\00000001.
ULONG g_autoName = 0;
// Countdown of ObReferenceObjectByPointer calls up to the one that fails; zero means no failure is
// armed.
int g_failReferences = 0;
NTSTATUS g_failReferenceStatus = STATUS_INVALID_PARAMETER;

struct ObjectTypeRec {
    const char *name;
};
ObjectTypeRec g_fileType{"File"}, g_deviceType{"Device"}, g_eventType{"Event"};
// Object types are told apart by address alone, so each needs its own static record.
POBJECT_TYPE g_fileTypePtr = reinterpret_cast<POBJECT_TYPE>(&g_fileType);
POBJECT_TYPE g_deviceTypePtr = reinterpret_cast<POBJECT_TYPE>(&g_deviceType);
POBJECT_TYPE g_eventTypePtr = reinterpret_cast<POBJECT_TYPE>(&g_eventType);

std::u16string Key(const std::u16string &name) { return UpperAscii(NormaliseName(name)); }

// Runs the callback while the record and the device are still whole, then takes the device out of
// the driver's list and both tables, and frees the memory last. The driver object must still
// exist, since its list is edited here.
void FreeDevice(PDEVICE_OBJECT device)
{
    DeviceRec *rec = RecOf(device);
    if (rec->onFree)
        rec->onFree();
    PDRIVER_OBJECT driver = device->DriverObject;
    // Walks the links rather than the devices, so removing the head needs no case of its own.
    for (PDEVICE_OBJECT *link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            break;
        }
    }
    g_deviceOrder.erase(std::remove(g_deviceOrder.begin(), g_deviceOrder.end(), device), g_deviceOrder.end());
    g_devices.erase(device);
    // One block holds the device, its extension and the DEVOBJ_EXTENSION, so this ends all three.
    free(device);
}

/* Frees a device once it is deleted and neither referenced nor open. */
void MaybeFreeDevice(PDEVICE_OBJECT device)
{
    DeviceRec *rec = RecOf(device);
    // All three conditions must hold: a device that is unreferenced but not deleted stays, and so
    // does a deleted one with an open handle.
    if (rec->deletePending && rec->pointerRefs == 0 && device->ReferenceCount == 0)
        FreeDevice(device);
}

}  // namespace

namespace ntm {

// The lookup doubles as the validity check on pointers from drivers. The line after the stop uses
// the iterator, so Stop must not return.
DeviceRec *RecOf(PDEVICE_OBJECT device)
{
    auto it = g_devices.find(device);
    if (it == g_devices.end())
        Stop(Rule::InvalidParameter, Hex(device), "not a device object");
    return it->second.get();
}

DriverRec *RecOf(PDRIVER_OBJECT driver)
{
    auto it = g_drivers.find(driver);
    if (it == g_drivers.end())
        Stop(Rule::InvalidParameter, Hex(driver), "not a driver object");
    return it->second.get();
}

// The count starts at 1 for the creator. Registering an address again replaces its entry and sets
// the count back to 1.
void RegisterObject(PVOID object, std::function<void()> onZero) { g_others[object] = OtherObject{1, std::move(onZero)}; }

// Adds delta and reports the new count; false means the object is not in this table and refs was
// left unset.
bool ReferenceOtherObject(PVOID object, int delta, LONG_PTR *refs)
{
    auto it = g_others.find(object);
    if (it == g_others.end())
        return false;
    if (delta < 0 && it->second.refs <= 0)
        Stop(Rule::ObjectReferenceUnderflow, Hex(object), "more dereferences than references");
    *refs = it->second.refs += delta;
    if (*refs == 0) {
        // The callback is moved out and the entry erased before the call, so the callback may free
        // the object or change the table without touching a live iterator.
        std::function<void()> onZero = std::move(it->second.onZero);
        g_others.erase(it);
        if (onZero)
            onZero();
    }
    return true;
}

// Looks the address up without reading through it, so a pointer of another kind may be passed.
bool IsDeviceObject(const void *p) { return g_devices.count(static_cast<PDEVICE_OBJECT>(const_cast<void *>(p))) != 0; }

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The status is returned as a constant because the IRP may be gone once it is completed.
    return STATUS_INVALID_DEVICE_REQUEST;
}

std::u16string NormaliseName(const std::u16string &name)
{
    static const std::u16string dos = u"\\DOSDEVICES\\", q = u"\\??\\", global = u"\\GLOBAL??\\";
    std::u16string upper = UpperAscii(name);
    if (upper.compare(0, dos.size(), dos) == 0)
        return global + name.substr(dos.size());
    if (upper.compare(0, q.size(), q) == 0)
        return global + name.substr(q.size());
    return name;
}

PDEVICE_OBJECT ResolveDevice(const std::u16string &name, std::u16string *remainder)
{
    std::u16string current = NormaliseName(name);
    // The limit of 16 rounds ends links that point at each other; such a name resolves to null.
    for (int depth = 0; depth < 16; depth++) {
        std::u16string key = UpperAscii(current);
        /* The longest registered prefix that ends at a separator or the end. */
        for (size_t len = key.size(); len > 0; len--) {
            // A match must end at a whole component, so \Device\Foo is not found inside
            // \Device\Foo1.
            if (len < key.size() && key[len] != u'\\')
                continue;
            auto it = g_names.find(key.substr(0, len));
            if (it == g_names.end())
                continue;
            // The tail comes from current, not from the upper-cased key, so the driver sees the
            // caller's spelling.
            std::u16string rest = current.substr(len);
            if (it->second.device != nullptr) {
                if (remainder != nullptr)
                    *remainder = rest;
                return it->second.device;
            }
            // The target is stored as the creator wrote it, so it is normalised here before the
            // next round looks it up.
            current = NormaliseName(it->second.target) + rest;
            goto next;
        }
        return nullptr;
    next:;
    }
    return nullptr;
}

std::vector<PDEVICE_OBJECT> LiveDevices() { return g_deviceOrder; }

// Drops everything without calling onFree, onZero or DriverUnload. Device records and other
// objects go before the images are closed, because their callbacks may hold code from an image.
void ResetObjects()
{
    for (auto &d : g_devices)
        free(d.first);
    g_devices.clear();
    g_deviceOrder.clear();
    g_names.clear();
    g_others.clear();
    for (auto &d : g_drivers) {
        if (d.second->image != nullptr)
            dlclose(d.second->image);
        delete d.first->DriverExtension;
        delete d.first;
    }
    g_drivers.clear();
    g_autoName = 0;
    g_failReferences = 0;
}

std::vector<std::string> ObjectLeaks()
{
    std::vector<std::string> out;
    for (PDEVICE_OBJECT d : g_deviceOrder) {
        DeviceRec *rec = RecOf(d);
        // The suffix also covers a deleted device kept alive by an open handle, as ReferenceCount
        // holds it just as pointerRefs does.
        out.push_back("device object " + Hex(d) + (rec->name.empty() ? "" : " " + Narrow(rec->name)) + " of " +
                      Narrow(&d->DriverObject->DriverName) + (rec->deletePending ? " (deleted, still referenced)" : ""));
    }
    return out;
}

PDEVICE_OBJECT LookupDevice(const std::u16string &name)
{
    std::u16string rest;
    PDEVICE_OBJECT d = ResolveDevice(name, &rest);
    // A leftover path means the name goes beyond the device, even if the leftover is a single
    // trailing backslash, so it does not count as the device's name.
    return rest.empty() ? d : nullptr;
}

// Gives the target as it was written, without following it further. An unknown name and a device
// name both give an empty string.
std::u16string LinkTarget(const std::u16string &link)
{
    auto it = g_names.find(Key(link));
    if (it == g_names.end() || it->second.device != nullptr)
        return std::u16string();
    return it->second.target;
}

std::vector<std::u16string> ListNames(const std::u16string &directory)
{
    std::u16string prefix = Key(directory);
    // The closing backslash keeps \Device from matching \DeviceX. Names at deeper levels also
    // match, so the result is the whole subtree, ordered by key.
    if (prefix.empty() || prefix.back() != u'\\')
        prefix.push_back(u'\\');
    std::vector<std::u16string> out;
    for (const auto &n : g_names) {
        if (n.first.compare(0, prefix.size(), prefix) == 0)
            out.push_back(n.second.display);
    }
    return out;
}

std::u16string DeviceName(PDEVICE_OBJECT device) { return RecOf(device)->name; }

std::string DeviceLabel(PDEVICE_OBJECT device)
{
    std::string driver = Narrow(&device->DriverObject->DriverName);
    std::u16string name = RecOf(device)->name;
    return driver + " " + (name.empty() ? std::string("(unnamed device)") : Narrow(name));
}

// Takes no reference on the device it returns.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) { return IoGetAttachedDevice(device); }

void FailObjectReference(int nth, NTSTATUS status)
{
    // With nth 3, two calls get past the check in ObReferenceObjectByPointer, the third fails with
    // status, and the countdown then stays at zero. Values below 1 count as 1.
    g_failReferences = nth < 1 ? 1 : nth;
    g_failReferenceStatus = status;
}

LONG_PTR DeviceReferenceCount(PDEVICE_OBJECT device)
{
    auto it = g_devices.find(device);
    // An unknown device gives 0 instead of a stop, so the count can still be asked for after the
    // device was freed.
    return it != g_devices.end() ? it->second->pointerRefs : 0;
}

PDRIVER_OBJECT FindDriver(const std::string &name)
{
    for (auto &d : g_drivers) {
        if (EqualNoCase(d.second->service, U16(name.c_str())))
            return d.first;
    }
    return nullptr;
}

// Builds the driver object, enters it in g_drivers and runs the entry routine at PASSIVE_LEVEL. On
// failure it removes everything again and returns null, and statusOut then holds the reason.
PDRIVER_OBJECT LoadDriver(const std::string &name, PDRIVER_INITIALIZE entry, NTSTATUS *statusOut)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "LoadDriver");
    auto rec = std::make_unique<DriverRec>();
    rec->service = U16(name.c_str());
    rec->name = u"\\Driver\\" + rec->service;
    rec->registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + rec->service;
    auto *driver = new DRIVER_OBJECT();
    auto *extension = new DRIVER_EXTENSION();
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    // The UNICODE_STRINGs point into the record's own strings, so those must not be changed while
    // the driver lives. Lengths are in bytes and count no terminator.
    driver->DriverName.Buffer = reinterpret_cast<PWSTR>(&rec->name[0]);
    driver->DriverName.Length = driver->DriverName.MaximumLength = (USHORT)(rec->name.size() * sizeof(WCHAR));
    extension->ServiceKeyName.Buffer = reinterpret_cast<PWSTR>(&rec->service[0]);
    extension->ServiceKeyName.Length = extension->ServiceKeyName.MaximumLength =
        (USHORT)(rec->service.size() * sizeof(WCHAR));
    driver->DriverInit = entry;
    // Filled before the entry routine runs, so a major function the driver leaves alone fails its
    // IRPs instead of being a null pointer.
    for (auto &f : driver->MajorFunction)
        f = InvalidDeviceRequest;
    rec->driver = driver;
    DriverRec *raw = rec.get();
    // The driver must be in the table before its entry routine runs, because IoCreateDevice and
    // the extension routines look it up through RecOf. Moving the unique_ptr leaves the record
    // where it is, so raw and the name buffers stay valid.
    g_drivers[driver] = std::move(rec);

    UNICODE_STRING path;
    path.Buffer = reinterpret_cast<PWSTR>(&raw->registryPath[0]);
    path.Length = path.MaximumLength = (USHORT)(raw->registryPath.size() * sizeof(WCHAR));
    NTSTATUS status;
    {
        DriverScope scope(driver);
        status = entry(driver, &path);
    }
    // Checked for success and failure alike, before the status is looked at.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Stop(Rule::IrqlNotLowered, Narrow(raw->name), "DriverEntry returned at IRQL " + std::to_string(KeGetCurrentIrql()));
    if (statusOut != nullptr)
        *statusOut = status;
    if (!NT_SUCCESS(status)) {
        /* A failed DriverEntry is unloaded without DriverUnload; it must leave nothing. */
        if (driver->DeviceObject != nullptr)
            Stop(Rule::DeviceObjectLeak, Narrow(raw->name), "DriverEntry failed and left a device object");
        // Asked while the driver object still exists, since its pointer is what the leaks are
        // looked up by.
        std::vector<std::string> leaks = PoolLeaks(driver, false);
        if (!leaks.empty())
            Stop(Rule::PoolLeak, Narrow(raw->name), "DriverEntry failed and left " + leaks.front());
        delete driver->DriverExtension;
        delete driver;
        g_drivers.erase(driver);
        return nullptr;
    }
    return driver;
}

PDRIVER_OBJECT LoadDriverImage(const std::string &name, NTSTATUS *status)
{
    const char *dir = getenv("QM71_DRIVER_DIR");
    // The environment variable wins over the directory built in as QM71_DRIVER_DIR.
    std::string path = std::string(dir != nullptr ? dir : QM71_DRIVER_DIR) + "/" + name + ".so";
    // RTLD_LOCAL keeps each image's DriverEntry out of the lookup of other images; RTLD_NOW makes
    // an unresolved symbol fail here rather than in the middle of a call.
    void *image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr)
        throw std::runtime_error("cannot load driver image " + path + ": " + dlerror());
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image, "DriverEntry"));
    if (entry == nullptr) {
        dlclose(image);
        throw std::runtime_error("driver image " + path + " has no DriverEntry");
    }
    PDRIVER_OBJECT driver = LoadDriver(name, entry, status);
    if (driver == nullptr) {
        dlclose(image);
        return nullptr;
    }
    // Hands the image to the record; from here UnloadDriver or ResetObjects closes it.
    RecOf(driver)->image = image;
    return driver;
}

// Returns false, with DriverUnload not called, while the driver still has a device. That includes
// a deleted device that is still referenced, as it leaves the driver's list when it is freed.
bool UnloadDriver(PDRIVER_OBJECT driver)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "UnloadDriver");
    DriverRec *rec = RecOf(driver);
    if (driver->DeviceObject != nullptr)
        return false;
    rec->unloading = true;
    if (driver->DriverUnload != nullptr) {
        DriverScope scope(driver);
        driver->DriverUnload(driver);
    }
    // The list was empty before DriverUnload ran, so a device found now was created during the
    // unload.
    if (driver->DeviceObject != nullptr)
        Stop(Rule::DeviceObjectLeak, Narrow(rec->name), "DriverUnload left a device object");
    std::vector<std::string> leaks = PoolLeaks(driver, false);
    if (!leaks.empty())
        Stop(Rule::PoolLeak, Narrow(rec->name), "unloaded with " + leaks.front());
    // Saved first because erasing the driver destroys the record; the image is closed last, when
    // the driver object with its pointers into the image is gone.
    void *image = rec->image;
    delete driver->DriverExtension;
    delete driver;
    g_drivers.erase(driver);
    if (image != nullptr)
        dlclose(image);
    return true;
}

}  // namespace ntm

extern "C" {

POBJECT_TYPE *IoFileObjectType = &g_fileTypePtr;
POBJECT_TYPE *IoDeviceObjectType = &g_deviceTypePtr;
POBJECT_TYPE *ExEventObjectType = &g_eventTypePtr;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT *DeviceObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    // Called for its check alone: a pointer that is no loaded driver stops here.
    RecOf(DriverObject);
    std::u16string name;
    // The generated name takes precedence over one the caller passed as well.
    if (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
        char buf[16];
        snprintf(buf, sizeof buf, "%08x", (unsigned)++g_autoName);
        name = u"\\Device\\" + U16(buf);
    } else if (DeviceName != nullptr && DeviceName->Length > 0) {
        name = U16(DeviceName);
        if (name[0] != u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    NTSTATUS injected;
    // Comes after the name is settled, so that a failure can be matched by device name.
    if (ShouldFailCall("IoCreateDevice", &injected, name))
        return injected;
    if (!name.empty() && g_names.count(Key(name)))
        return STATUS_OBJECT_NAME_COLLISION;

    // Rounds up to a multiple of 16 so that the extension and the structure behind it are aligned:
    // 100 becomes 112, and 112 stays 112.
    size_t extensionOffset = (sizeof(DEVICE_OBJECT) + 15) & ~(size_t)15;
    size_t doeOffset = (extensionOffset + DeviceExtensionSize + 15) & ~(size_t)15;
    auto *memory = static_cast<char *>(calloc(1, doeOffset + sizeof(_DEVOBJ_EXTENSION)));
    if (memory == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto *device = reinterpret_cast<PDEVICE_OBJECT>(memory);
    auto *doe = reinterpret_cast<_DEVOBJ_EXTENSION *>(memory + doeOffset);
    device->Type = 3;
    // Covers the object and the driver's extension, but not the rounding gaps or the
    // DEVOBJ_EXTENSION behind them.
    device->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    device->DeviceExtension = DeviceExtensionSize ? memory + extensionOffset : nullptr;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    // The event starts signalled, so the first wait on the lock succeeds and takes it.
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    device->DeviceObjectExtension = doe;
    doe->Type = 13;
    doe->Size = sizeof(_DEVOBJ_EXTENSION);
    doe->DeviceObject = device;

    auto rec = std::make_unique<DeviceRec>();
    rec->device = device;
    rec->name = name;
    // The record stays at this address when its unique_ptr moves into the table on the next line.
    doe->ModelRecord = rec.get();
    g_devices[device] = std::move(rec);
    g_deviceOrder.push_back(device);
    // The tables are touched after the last step that can fail, so a failed creation leaves no
    // name or record behind.
    if (!name.empty())
        g_names[Key(name)] = NameEntry{name, device, std::u16string()};
    // New devices go to the front, so the driver's list runs from newest to oldest, the reverse of
    // g_deviceOrder.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    DeviceRec *rec = RecOf(DeviceObject);
    if (rec->deletePending)
        Stop(Rule::InvalidParameter, Hex(DeviceObject), "IoDeleteDevice on a device already deleted");
    // The lower device still points at this one, so the driver must call IoDetachDevice first.
    if (rec->attachedTo != nullptr)
        Stop(Rule::DeleteAttachedDevice, Hex(DeviceObject), "IoDeleteDevice while still attached to a lower device");
    // The name is free for a new device at once, even while references keep this one alive.
    if (!rec->name.empty())
        g_names.erase(Key(rec->name));
    // Must be set before the dereference, because MaybeFreeDevice tests it. Afterwards neither rec
    // nor DeviceObject may be used, as both may be gone.
    rec->deletePending = true;
    ObDereferenceObject(DeviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAttachDeviceToDeviceStack");
    DeviceRec *source = RecOf(SourceDevice);
    if (source->attachedTo != nullptr)
        Stop(Rule::InvalidParameter, Hex(SourceDevice), "attached twice");
    if (ShouldFailCall("IoAttachDeviceToDeviceStack", nullptr))
        return nullptr;
    // The source goes on top of the whole stack, so the device returned may lie above
    // TargetDevice. The caller should send its IRPs to the returned one.
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    if (RecOf(top)->deletePending)
        return nullptr;
    top->AttachedDevice = SourceDevice;
    // One more stack location than the device below: 1 for a lone device, 2 for the first one
    // attached to it, 3 for the next.
    SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    // This back link and the lower device's AttachedDevice form a pair; IoDetachDevice clears
    // both.
    source->attachedTo = top;
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the device being
// removed from the stack.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice");
    if (TargetDevice == nullptr)
        Stop(Rule::InvalidParameter, "IoDetachDevice", "null target device");
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper == nullptr)
        Stop(Rule::InvalidParameter, Hex(TargetDevice), "IoDetachDevice with nothing attached");
    RecOf(upper)->attachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT d = DeviceObject;
    while (d->AttachedDevice != nullptr)
        d = d->AttachedDevice;
    return d;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoGetAttachedDeviceReference");
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    // The caller owes an ObDereferenceObject on the returned device, which may not be the one it
    // passed in.
    ObReferenceObject(top);
    return top;
}

static NTSTATUS CreateLink(const char *routine, PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    if (SymbolicLinkName == nullptr || DeviceName == nullptr)
        Stop(Rule::InvalidParameter, routine, "null name");
    std::u16string link = U16(SymbolicLinkName);
    NTSTATUS injected;
    // A failure injected for IoCreateSymbolicLink also hits the unprotected variant.
    if (ShouldFailCall(routine, &injected, link) || ShouldFailCall("IoCreateSymbolicLink", &injected, link))
        return injected;
    if (link.empty() || link[0] != u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    std::u16string key = Key(link);
    if (g_names.count(key))
        return STATUS_OBJECT_NAME_COLLISION;
    // The target is not looked up here, so a link may be made before its device exists;
    // ResolveDevice finds out when the link is used.
    g_names[key] = NameEntry{NormaliseName(link), nullptr, U16(DeviceName)};
    return STATUS_SUCCESS;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    return CreateLink("IoCreateSymbolicLink", SymbolicLinkName, DeviceName);
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    return CreateLink("IoCreateUnprotectedSymbolicLink", SymbolicLinkName, DeviceName);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    auto it = g_names.find(Key(U16(SymbolicLinkName)));
    // A device name is treated as not found, so this routine cannot remove a device from the
    // namespace.
    if (it == g_names.end() || it->second.device != nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    g_names.erase(it);
    return STATUS_SUCCESS;
}

NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                         ULONG DriverObjectExtensionSize, PVOID *DriverObjectExtension)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoAllocateDriverObjectExtension");
    DriverRec *rec = RecOf(DriverObject);
    *DriverObjectExtension = nullptr;
    if (rec->extensions.count(ClientIdentificationAddress))
        return STATUS_OBJECT_NAME_COLLISION;
    NTSTATUS injected;
    if (ShouldFailCall("IoAllocateDriverObjectExtension", &injected))
        return injected;
    // A size of 0 still gets one byte, so a successful call hands back a real address.
    auto block = std::make_unique<char[]>(DriverObjectExtensionSize ? DriverObjectExtensionSize : 1);
    memset(block.get(), 0, DriverObjectExtensionSize);
    *DriverObjectExtension = block.get();
    // The driver's record owns the block and frees it when the driver goes; the driver itself must
    // not free it.
    rec->extensions[ClientIdentificationAddress] = std::move(block);
    return STATUS_SUCCESS;
}

/* An injected failure is a miss: null, as if the extension were not there (yet). */
PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress)
{
    DriverRec *rec = RecOf(DriverObject);
    NTSTATUS injected;
    if (ShouldFailCall("IoGetDriverObjectExtension", &injected))
        return nullptr;
    auto it = rec->extensions.find(ClientIdentificationAddress);
    return it == rec->extensions.end() ? nullptr : it->second.get();
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    // True for versions up to 6.0x30: 5.1 and 6.0x20 pass, while 6.0x31 and 7.0 do not.
    return (MajorVersion < 6 || (MajorVersion == 6 && MinorVersion <= 0x30)) ? TRUE : FALSE;
}

/* ---- Object references: device objects (and the file objects of the I/O manager) ---- */

LONG_PTR ObfReferenceObject(PVOID Object)
{
    // Devices are looked up first; anything else is tried in the table filled by RegisterObject,
    // and an object in neither stops the run.
    auto it = g_devices.find(static_cast<PDEVICE_OBJECT>(Object));
    if (it == g_devices.end()) {
        LONG_PTR refs;
        if (ReferenceOtherObject(Object, +1, &refs))
            return refs;
        Stop(Rule::InvalidParameter, Hex(Object), "ObReferenceObject on an object the model does not know");
    }
    return ++it->second->pointerRefs;
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    auto it = g_devices.find(static_cast<PDEVICE_OBJECT>(Object));
    if (it == g_devices.end()) {
        LONG_PTR refs;
        if (ReferenceOtherObject(Object, -1, &refs))
            return refs;
        Stop(Rule::InvalidParameter, Hex(Object), "ObDereferenceObject on an object the model does not know");
    }
    DeviceRec *rec = it->second.get();
    if (rec->pointerRefs <= 0)
        Stop(Rule::ObjectReferenceUnderflow, Hex(Object), "more dereferences than references");
    // The count is kept in a local because the record may be destroyed by the call below.
    LONG_PTR refs = --rec->pointerRefs;
    if (refs == 0)
        MaybeFreeDevice(static_cast<PDEVICE_OBJECT>(Object));
    return refs;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObjectByPointer");
    // The countdown runs before the other checks, so a call that would fail for another reason
    // still uses up a turn.
    if (g_failReferences > 0 && --g_failReferences == 0)
        return g_failReferenceStatus;
    NTSTATUS injected;
    if (ShouldFailCall("ObReferenceObjectByPointer", &injected))
        return injected;
    bool isDevice = g_devices.count(static_cast<PDEVICE_OBJECT>(Object)) != 0;
    // The device type is the one type that is verified; a null type or another type accepts
    // whatever object is known.
    if (ObjectType != nullptr && ObjectType == *IoDeviceObjectType && !isDevice)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ObfReferenceObject(Object);
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID *Object, PVOID)
{
    if (Object != nullptr)
        *Object = nullptr;
    // No handle resolves to an object here, so callers take their failure path with the output set
    // to null.
    return STATUS_INVALID_HANDLE;
}

}  // extern "C"

namespace ntm {

// To be called after ReferenceCount has been lowered, since that is what decides. The device may
// be gone on return.
void NoteDeviceClosed(PDEVICE_OBJECT device) { MaybeFreeDevice(device); }

}  // namespace ntm
