#include "framework_fixture.h"

#include <ntmodel/registry.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace fwtest {

namespace {

FrameworkTest *g_test = nullptr;
const DriverDescriptor *g_loading = nullptr;

NTSTATUS LoadEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return ORVAUSB_DriverEntry(g_loading, driver, registryPath);
}

}  // namespace

/* Reaches the running test's hooks from a descriptor's plain routine pointers. */
struct HookTrampolines {
    template <int Major>
    static NTSTATUS Call(PDEVICE_OBJECT device, PIRP irp);
};

UCHAR MajorOf(HookSlot slot)
{
    static const UCHAR majors[kHookSlots] = {
        IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL,
        IRP_MJ_PNP, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION, IRP_MJ_POWER,
        IRP_MJ_POWER, IRP_MJ_PNP, IRP_MJ_SYSTEM_CONTROL, IRP_MJ_FLUSH_BUFFERS};
    return majors[(int)slot];
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class FrameworkTestAccess {
public:
    static NTSTATUS CallHook(UCHAR major, PDEVICE_OBJECT device, PIRP irp)
    {
        FrameworkTest *t = g_test;
        t->calls_.push_back(HookCall{major, irp});
        if (t->hooks_[major])
            return t->hooks_[major](device, irp);
        if (major == IRP_MJ_POWER)
            PoStartNextPowerIrp(irp);
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
};

template <int Major>
NTSTATUS HookTrampolines::Call(PDEVICE_OBJECT device, PIRP irp)
{
    return FrameworkTestAccess::CallHook((UCHAR)Major, device, irp);
}

void FrameworkTest::SetUp()
{
    ModelTest::SetUp();
    ntm::support::Reset();
    g_test = this;
    pdoDriver_ = qm71test::LoadScriptedDriver("fwtestbus");
}

void FrameworkTest::TearDown()
{
    if (ntm::Booted() && ntm::Stops().empty()) {
        for (size_t i = devices_.size(); i-- > 0;)
            RemoveFrameworkDevice(devices_[i]);
        ntm::RunUntilIdle();
        for (PDRIVER_OBJECT driver : drivers_)
            EXPECT_TRUE(ntm::UnloadDriver(driver));
        for (qm71test::ScriptedDevice *pdo : pdos_)
            qm71test::DeleteScriptedDevice(pdo);
    } else {
        /* After a verifier stop the model frees its objects at shutdown; only the records go here. */
        for (qm71test::ScriptedDevice *pdo : pdos_)
            delete pdo;
    }
    g_test = nullptr;
    ModelTest::TearDown();
}

DriverDescriptor FrameworkTest::Descriptor(std::initializer_list<HookSlot> slots)
{
    DriverDescriptor d = {};
    d.Signature = DRIVER_DESCRIPTOR_SIGNATURE;
    d.DeviceType = FILE_DEVICE_SERIAL_PORT;
    d.Reserved3 = 1;
    d.EndSignature = DRIVER_DESCRIPTOR_END_SIGNATURE;
    for (HookSlot slot : slots) {
        switch (slot) {
        case HookSlot::Create: d.Create = HookTrampolines::Call<IRP_MJ_CREATE>; break;
        case HookSlot::Close: d.Close = HookTrampolines::Call<IRP_MJ_CLOSE>; break;
        case HookSlot::Cleanup: d.Cleanup = HookTrampolines::Call<IRP_MJ_CLEANUP>; break;
        case HookSlot::DeviceControl: d.DeviceControl = HookTrampolines::Call<IRP_MJ_DEVICE_CONTROL>; break;
        case HookSlot::InternalDeviceControl:
            d.InternalDeviceControl = HookTrampolines::Call<IRP_MJ_INTERNAL_DEVICE_CONTROL>;
            break;
        case HookSlot::LegacyPnp: d.LegacyPnp = HookTrampolines::Call<IRP_MJ_PNP>; break;
        case HookSlot::Read: d.Read = HookTrampolines::Call<IRP_MJ_READ>; break;
        case HookSlot::Write: d.Write = HookTrampolines::Call<IRP_MJ_WRITE>; break;
        case HookSlot::QueryInformation: d.QueryInformation = HookTrampolines::Call<IRP_MJ_QUERY_INFORMATION>; break;
        case HookSlot::SetInformation: d.SetInformation = HookTrampolines::Call<IRP_MJ_SET_INFORMATION>; break;
        case HookSlot::LegacyPower: d.LegacyPower = HookTrampolines::Call<IRP_MJ_POWER>; break;
        case HookSlot::Power: d.Power = HookTrampolines::Call<IRP_MJ_POWER>; break;
        case HookSlot::Pnp: d.Pnp = HookTrampolines::Call<IRP_MJ_PNP>; break;
        case HookSlot::SystemControl: d.SystemControl = HookTrampolines::Call<IRP_MJ_SYSTEM_CONTROL>; break;
        case HookSlot::FlushBuffers: d.FlushBuffers = HookTrampolines::Call<IRP_MJ_FLUSH_BUFFERS>; break;
        }
    }
    return d;
}

PDRIVER_OBJECT FrameworkTest::LoadFramework(const DriverDescriptor &descriptor, NTSTATUS *status)
{
    descriptors_.push_back(descriptor);
    g_loading = &descriptors_.back();
    PDRIVER_OBJECT driver = ntm::LoadDriver("fwtest" + std::to_string(descriptors_.size()), LoadEntry, status);
    g_loading = nullptr;
    if (driver != nullptr)
        drivers_.push_back(driver);
    return driver;
}

std::u16string FrameworkTest::NextDriverKey() const
{
    char name[16];
    snprintf(name, sizeof name, "%04d", keys_);
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{QM71FRAMEWORKTEST}\\" +
           ntm::U16(name);
}

qm71test::ScriptedDevice *FrameworkTest::Pdo(PDEVICE_OBJECT device)
{
    for (qm71test::ScriptedDevice *pdo : pdos_) {
        if (pdo->self == Fdo(device)->Pdo)
            return pdo;
    }
    throw std::logic_error("not a device of this test");
}

/* What AddDevice will do, as far as request routing and the I/O references need it. */
PDEVICE_OBJECT FrameworkTest::AddFrameworkDevice(PDRIVER_OBJECT driver)
{
    const DriverDescriptor *descriptor = nullptr;
    for (size_t i = 0; i < drivers_.size(); i++) {
        if (drivers_[i] == driver)
            descriptor = &descriptors_[i];
    }
    if (descriptor == nullptr)
        throw std::logic_error("not a framework driver of this test");

    DriverGlobals *globals = driver->DeviceObject != nullptr ? FdoOf(driver->DeviceObject)->Globals : nullptr;
    if (globals == nullptr) {
        globals = static_cast<DriverGlobals *>(ExAllocatePoolWithTag(NonPagedPool, sizeof *globals, FRAMEWORK_POOL_TAG));
        RtlZeroMemory(globals, sizeof *globals);
        globals->DriverObject = driver;
        InitializeListHead(&globals->FrameworkDeviceList);
        InitializeListHead(&globals->SecondDeviceList);
        for (int major = 0; major < FRAMEWORK_MAJOR_COUNT; major++) {
            globals->SavedDispatch[major] = driver->MajorFunction[major];
            driver->MajorFunction[major] = RoutingThunk[major] != nullptr ? RoutingThunk[major] : ORVAUSB_RouteByMajorCode;
        }
        KeInitializeEvent(&globals->Event, NotificationEvent, FALSE);
        ORVAWH_FindPoCallDriver(&globals->PoCallDriverFn);
        ORVAWH_FindPoStartNextPowerIrp(&globals->PoStartNextPowerIrpFn);
        ORVAWH_FindPoRequestPowerIrp(&globals->PoRequestPowerIrpFn);
        ORVAWH_FindPoSetPowerState(&globals->PoSetPowerStateFn);
        EXPECT_EQ(ORVAWH_QuerySystemVersion(&globals->OsVersionCode), STATUS_SUCCESS);
    }

    qm71test::ScriptedDevice *pdo = qm71test::CreateScriptedDevice(pdoDriver_);
    pdos_.push_back(pdo);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExtension), nullptr, descriptor->DeviceType, 0, TRUE, &device);
    if (!NT_SUCCESS(status))
        throw std::runtime_error("IoCreateDevice failed");
    FdoExtension *fdo = FdoOf(device);
    RtlZeroMemory(fdo, sizeof *fdo);
    KeInitializeEvent(&fdo->RemoveEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&fdo->IoQuietEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&fdo->PowerDrainEvent, NotificationEvent, TRUE);
    KeInitializeSpinLock(&fdo->ExtensionLock);
    InitializeListHead(&fdo->HoldQueue);
    fdo->NotStarted = TRUE;
    fdo->DriverObject = driver;
    fdo->Globals = globals;
    InterlockedIncrement(&globals->DeviceCount);
    fdo->DeviceObject = device;
    InsertTailList(&globals->FrameworkDeviceList, &fdo->FrameworkDeviceLink);
    for (int major = 0; major < FRAMEWORK_MAJOR_COUNT; major++)
        fdo->DispatchTable[major] = globals->SavedDispatch[major];
    fdo->Descriptor = descriptor;
    KeInitializeMutex(&fdo->PowerMutex, 0);
    device->Flags |= DO_DIRECT_IO | (globals->OsVersionCode != OS_VERSION_LEGACY ? DO_POWER_PAGABLE : 0);
    fdo->Pdo = pdo->self;
    fdo->PoolTag = FRAMEWORK_POOL_TAG;

    HANDLE key;
    EXPECT_EQ(ntm::reg::OpenKeyHandle(NextDriverKey(), KEY_READ, true, &key), STATUS_SUCCESS);
    keys_++;
    EXPECT_EQ(ORVAUSB_ReadParameterTable(&fdo->FrameworkParameters, FrameworkParameterTable, FrameworkParameterCount,
                                         key),
              STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(ORVAUSB_AllocateTraceRing(fdo), STATUS_SUCCESS);
    ORVAUSB_InitTimer(&fdo->WatchdogTimer, [](FwTimer *, PVOID) {}, fdo, fdo);

    fdo->HoldMask = ~0u;
    fdo->IoAcceptance = IoAcceptHold;
    fdo->LowerDevice = IoAttachDeviceToDeviceStack(device, pdo->self);
    fdo->SystemPowerState = PowerSystemWorking;
    fdo->DevicePowerState = PowerDeviceD0;
    fdo->TargetDeviceState = PowerDeviceD0;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    fdo->HoldMask = fdo->HoldMaskOverride != 0 ? fdo->HoldMaskOverride : DEFAULT_HOLD_MASK;
    devices_.push_back(device);
    return device;
}

void FrameworkTest::OpenIo(PDEVICE_OBJECT device)
{
    FdoExtension *fdo = Fdo(device);
    fdo->PnpState = PnpStarted;
    fdo->NotStarted = FALSE;
    fdo->IoAcceptance = IoAcceptPass;
    ORVAUSB_ReleaseHeldIrps(device);
    ntm::RunUntilIdle();
}

void FrameworkTest::FailIo(PDEVICE_OBJECT device)
{
    FdoExtension *fdo = Fdo(device);
    fdo->IoAcceptance = IoAcceptFail;
    fdo->Removed = TRUE;
    ORVAUSB_ReleaseHeldIrps(device);
    ntm::RunUntilIdle();
}

void FrameworkTest::RemoveFrameworkDevice(PDEVICE_OBJECT device)
{
    if (std::find(devices_.begin(), devices_.end(), device) == devices_.end())
        return;
    FailIo(device);
    DeleteFrameworkDevice(device);
}

void FrameworkTest::DeleteFrameworkDevice(PDEVICE_OBJECT device)
{
    auto it = std::find(devices_.begin(), devices_.end(), device);
    if (it == devices_.end())
        return;
    devices_.erase(it);
    FdoExtension *fdo = Fdo(device);
    fdo->IoAcceptance = IoAcceptFail;
    ORVAUSB_CancelTimerAndWait(&fdo->WatchdogTimer);
    IoDetachDevice(fdo->LowerDevice);
    fdo->LowerDevice = nullptr;
    DriverGlobals *globals = fdo->Globals;
    RemoveEntryList(&fdo->FrameworkDeviceLink);
    if (InterlockedDecrement(&globals->DeviceCount) == 0) {
        for (int major = 0; major < FRAMEWORK_MAJOR_COUNT; major++)
            fdo->DriverObject->MajorFunction[major] = globals->SavedDispatch[major];
        ExFreePoolWithTag(globals, FRAMEWORK_POOL_TAG);
    }
    ORVAUSB_FreeTraceRing(fdo);
    ExFreePool(fdo->FrameworkParameters);
    IoDeleteDevice(device);
}

std::shared_ptr<Request> FrameworkTest::Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                                             const std::function<void(PIRP)> &prepare, CCHAR stackSize)
{
    auto request = std::make_shared<Request>();
    request->irp = ntm::BuildIrp(device, major, minor, stackSize);
    if (prepare)
        prepare(request->irp);
    ntm::StartThread("request", [device, request] {
        ULONG_PTR information = 0;
        request->status = ntm::SendIrpSync(device, request->irp, &information);
        request->information = information;
        request->done = true;
    });
    ntm::RunUntilIdle();
    return request;
}

}  // namespace fwtest
