/* The recording driver of the Plug and Play tests: a descriptor whose hooks note themselves. */
#include "pnp_fixture.h"

#include <usbmodel/descriptors.h>

#include <stdexcept>

namespace fwtest {

namespace {

PnpTest *g_pnp = nullptr;

const char *StateName(ULONG state)
{
    static const char *const names[] = {"D?", "D0", "D1", "D2", "D3", "D?"};
    return names[state < 6 ? state : 5];
}

const char *SystemName(ULONG state)
{
    static const char *const names[] = {"S?", "S0", "S1", "S2", "S3", "S4", "S5", "S?"};
    return names[state < 8 ? state : 7];
}

struct DeletionWork {
    WORK_QUEUE_ITEM item;
    PDEVICE_OBJECT device;
};

VOID DeleteFromWorkItem(PVOID parameter)
{
    auto *work = static_cast<DeletionWork *>(parameter);
    PDEVICE_OBJECT device = work->device;
    ExFreePoolWithTag(work, kRecordingTag);
    ORVAUSB_DeleteDevice(device);
}

}  // namespace

/* The hooks of the recording driver, reaching the running test through g_pnp. */
struct RecordingHooks {
    static PnpTest &T() { return *g_pnp; }
    static NTSTATUS Note(const std::string &hook)
    {
        T().log_.push_back(hook);
        if (T().onHook_)
            T().onHook_(hook);
        return T().Result(hook);
    }
    static std::string Flag(const char *hook, BOOLEAN value) { return std::string(hook) + (value ? "(1)" : "(0)"); }

    static NTSTATUS DeviceAdded(PDEVICE_OBJECT device)
    {
        FdoOf(device)->DriverExtension = ExAllocatePoolWithTag(NonPagedPool, 32, kRecordingTag);
        return FdoOf(device)->DriverExtension != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    static VOID DeviceDeleted(PDEVICE_OBJECT device)
    {
        FdoExtension *fdo = FdoOf(device);
        if (fdo->DriverExtension != NULL)
            ExFreePoolWithTag(fdo->DriverExtension, kRecordingTag);
        fdo->DriverExtension = NULL;
        T().deletedAt_ = ntm::Now();
        Note("DeviceDeleted");
    }
    static VOID PrepareRemoval(PDEVICE_OBJECT) { Note("PrepareRemoval"); }
    static NTSTATUS StartDevice(PDEVICE_OBJECT) { return Note("StartDevice"); }
    static NTSTATUS StopDevice(PDEVICE_OBJECT) { return Note("StopDevice"); }
    static NTSTATUS QueryStop(PDEVICE_OBJECT) { return Note("QueryStop"); }
    static NTSTATUS QueryRemove(PDEVICE_OBJECT) { return Note("QueryRemove"); }
    static VOID StopNotify(PDEVICE_OBJECT, BOOLEAN queried) { Note(Flag("StopNotify", queried)); }
    static VOID RemoveNotify(PDEVICE_OBJECT, BOOLEAN queried) { Note(Flag("RemoveNotify", queried)); }
    static VOID SurpriseRemoval(PDEVICE_OBJECT device)
    {
        Note("SurpriseRemoval");
        ORVAUSB_UnpublishDevice(FdoOf(device));
    }
    static NTSTATUS QueryDevicePower(PDEVICE_OBJECT, SYSTEM_POWER_STATE system, DEVICE_POWER_STATE state)
    {
        return Note(std::string("QueryDevicePower(") + SystemName(system) + "," + StateName(state) + ")");
    }
    static VOID DevicePowerChanged(PDEVICE_OBJECT, DEVICE_POWER_STATE state)
    {
        Note(std::string("DevicePowerChanged(") + StateName(state) + ")");
    }
    static VOID DevicePowerNotify(PDEVICE_OBJECT, DEVICE_POWER_STATE state, BOOLEAN busy)
    {
        Note(std::string("DevicePowerNotify(") + StateName(state) + (busy ? ",busy)" : ",idle)"));
    }

    /* The interface class and its row. */
    static NTSTATUS ClassCreate(PDEVICE_OBJECT, AlternateSettingNode *, PVOID *object)
    {
        NTSTATUS status = Note("class create");
        if (!NT_SUCCESS(status))
            return status;
        *object = ExAllocatePoolWithTag(NonPagedPool, 16, kRecordingTag);
        return *object != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    static NTSTATUS ClassStart(PDEVICE_OBJECT device)
    {
        NTSTATUS status = ORVAUSB_SelectConfiguration(device, FdoOf(device)->ConfigurationDescriptor);
        return NT_SUCCESS(status) ? Note("class start") : status;
    }
    static NTSTATUS ClassFree(PDEVICE_OBJECT device)
    {
        FdoExtension *fdo = FdoOf(device);
        if (fdo->ClassObject != NULL)
            ExFreePoolWithTag(fdo->ClassObject, kRecordingTag);
        fdo->ClassObject = NULL;
        fdo->BoundMatchKey = NULL;
        return Note("class free");
    }
    static NTSTATUS Unbind(FdoExtension *) { return Note("unbind"); }

    /* Per-major hooks. */
    static NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp)
    {
        FdoOf(device)->OpenCount++;
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    static NTSTATUS Close(PDEVICE_OBJECT device, PIRP irp)
    {
        FdoExtension *fdo = FdoOf(device);
        fdo->OpenCount--;
        CompleteIrp(irp, STATUS_SUCCESS);
        if (fdo->OpenCount == 0 && fdo->DeleteOnLastClose) {
            auto *work =
                static_cast<DeletionWork *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DeletionWork), kRecordingTag));
            work->device = device;
            ExInitializeWorkItem(&work->item, DeleteFromWorkItem, work);
            ExQueueWorkItem(&work->item, DelayedWorkQueue);
        }
        return STATUS_SUCCESS;
    }
    static NTSTATUS Read(PDEVICE_OBJECT, PIRP irp)
    {
        KeWaitForSingleObject(&T().readsGo_, Executive, KernelMode, FALSE, nullptr);
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
};

void PnpTest::SetUp()
{
    FrameworkTest::SetUp();
    g_pnp = this;
    KeInitializeEvent(&readsGo_, NotificationEvent, TRUE);
}

void PnpTest::TearDown()
{
    BlockReads(false);
    FrameworkTest::TearDown();
    g_pnp = nullptr;
}

NTSTATUS PnpTest::Result(const std::string &hook) const
{
    auto it = results_.find(hook);
    return it != results_.end() ? it->second : STATUS_SUCCESS;
}

DriverDescriptor PnpTest::RecordingDescriptor(unsigned optional)
{
    DriverDescriptor d = Descriptor({HookSlot::Create, HookSlot::Close, HookSlot::Read, HookSlot::DeviceControl});
    hooks_[IRP_MJ_CREATE] = RecordingHooks::Create;
    hooks_[IRP_MJ_CLOSE] = RecordingHooks::Close;
    hooks_[IRP_MJ_READ] = RecordingHooks::Read;
    d.ConfigureDevice = NULL;
    d.DeviceAdded = RecordingHooks::DeviceAdded;
    d.DeviceDeleted = RecordingHooks::DeviceDeleted;
    d.PrepareRemoval = RecordingHooks::PrepareRemoval;
    d.StartDevice = RecordingHooks::StartDevice;
    d.StopDevice = RecordingHooks::StopDevice;
    d.StopNotify = RecordingHooks::StopNotify;
    d.RemoveNotify = RecordingHooks::RemoveNotify;
    if (optional & QueryStopHook)
        d.QueryStop = RecordingHooks::QueryStop;
    if (optional & QueryRemoveHook)
        d.QueryRemove = RecordingHooks::QueryRemove;
    if (optional & SurpriseRemovalHook)
        d.SurpriseRemoval = RecordingHooks::SurpriseRemoval;
    if (optional & PowerHooks) {
        d.QueryDevicePower = RecordingHooks::QueryDevicePower;
        d.DevicePowerChanged = RecordingHooks::DevicePowerChanged;
        d.DevicePowerNotify = RecordingHooks::DevicePowerNotify;
    }
    key_.Signature = INTERFACE_MATCH_KEY_SIGNATURE;
    key_.InterfaceClass = 0xFF;
    key_.InterfaceSubClass = INTERFACE_MATCH_ANY;
    key_.InterfaceProtocol = INTERFACE_MATCH_ANY;
    key_.Unsupported = ORVAUSB_OpNotSupported;
    key_.Create = RecordingHooks::ClassCreate;
    key_.Start = RecordingHooks::ClassStart;
    key_.Free = RecordingHooks::ClassFree;
    key_.Unsupported5 = ORVAUSB_OpNotSupported;
    key_.EndSignature = INTERFACE_MATCH_KEY_END_SIGNATURE;
    table_[0] = InterfaceBinding{&key_, nullptr, nullptr, nullptr, RecordingHooks::Unbind};
    table_[1] = InterfaceBinding{};
    d.InterfaceBindings = table_;
    return d;
}

std::shared_ptr<usbsim::Device> PnpTest::VendorDevice()
{
    auto device = std::make_shared<usbsim::Device>();
    device->AddConfiguration(usbsim::desc::Config(1)
                                 .Interface(0, 0, 0xFF, 0, 0)
                                 .Endpoint(0x81, usbsim::desc::kBulk, 64)
                                 .Endpoint(0x02, usbsim::desc::kBulk, 64)
                                 .Build());
    return device;
}

PDEVICE_OBJECT PnpTest::PlugRecordingDevice(unsigned optional, const PlugOptions &options)
{
    PDRIVER_OBJECT driver = LoadFramework(RecordingDescriptor(optional));
    PlugOptions plug = options;
    if (!plug.device)
        plug.device = VendorDevice();
    return PlugFrameworkDevice(driver, plug);
}

std::vector<std::string> PnpTest::TakeLog()
{
    std::vector<std::string> taken;
    taken.swap(log_);
    return taken;
}

HANDLE PnpTest::Open(PDEVICE_OBJECT device)
{
    /* "\DosDevices\<name>" is "\\.\<name>" to an application. */
    std::u16string link = ntm::U16(&Fdo(device)->LinkName);
    const std::u16string prefix = u"\\DosDevices\\";
    if (link.compare(0, prefix.size(), prefix) != 0)
        throw std::logic_error("the device has no link of its own");
    std::u16string path = u"\\\\.\\" + link.substr(prefix.size());
    return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

std::shared_ptr<PnpTest::ManagerCall> PnpTest::StartManagerCall(const std::function<NTSTATUS()> &call)
{
    auto result = std::make_shared<ManagerCall>();
    ntm::StartThread("Plug and Play request", [call, result] {
        result->status = call();
        result->endedAt = ntm::Now();
        result->done = true;
    });
    ntm::RunUntilIdle();
    return result;
}

void PnpTest::BlockReads(bool block)
{
    if (block)
        KeClearEvent(&readsGo_);
    else
        KeSetEvent(&readsGo_, IO_NO_INCREMENT, FALSE);
}

}  // namespace fwtest
