/* The client driver the USB tests drive the hub with, and the fixture that starts the hub. */
#include "usb_client.h"

#include <ntmodel/pnp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace usbtest {

namespace {

std::map<PDEVICE_OBJECT, UsbClient *> g_clients;   // by PDO

UsbClient *ClientOfDevice(PDEVICE_OBJECT device) { return *static_cast<UsbClient **>(device->DeviceExtension); }

NTSTATUS RequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *r = static_cast<Request *>(context);
    r->completed = true;
    r->status = irp->IoStatus.Status;
    r->completionIrql = KeGetCurrentIrql();
    r->completedAt = ntm::Now();
    r->pendingReturned = irp->PendingReturned != 0;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ClientDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    UsbClient *client = ClientOfDevice(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT lower = client->Lower();
    if (sp->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower, irp);
    }
    if (sp->MajorFunction == IRP_MJ_PNP && sp->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        for (auto it = g_clients.begin(); it != g_clients.end(); ++it) {
            if (it->second == client) {
                g_clients.erase(it);
                break;
            }
        }
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        delete client;
        return status;
    }
    if (sp->MajorFunction == IRP_MJ_PNP && (sp->MinorFunction == IRP_MN_START_DEVICE ||
                                            sp->MinorFunction == IRP_MN_SURPRISE_REMOVAL))
        irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

}  // namespace

NTSTATUS UsbClient::AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(UsbClient *), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto *client = new UsbClient();
    client->self_ = device;
    client->lower_ = lower;
    *static_cast<UsbClient **>(device->DeviceExtension) = client;
    g_clients[pdo] = client;
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

namespace {

size_t InterfaceSize(size_t pipes) { return GET_USBD_INTERFACE_SIZE(pipes); }

/* (number, alternate, endpoint count) of every interface setting of a configuration. */
struct SettingOf {
    UCHAR number, alternate;
    size_t endpoints;
};
std::vector<SettingOf> Settings(const Bytes &cfg)
{
    std::vector<SettingOf> out;
    size_t total = std::min<size_t>(cfg.size(), usbsim::desc::Word(cfg, 2));
    for (size_t pos = cfg.empty() ? 0 : cfg[0]; pos + 2 <= total;) {
        uint8_t length = cfg[pos];
        if (length < 2 || pos + length > total)
            break;
        if (cfg[pos + 1] == usbsim::desc::kInterface && length >= 9)
            out.push_back(SettingOf{cfg[pos + 2], cfg[pos + 3], cfg[pos + 4]});
        pos += length;
    }
    return out;
}

void ReadInterface(PUSBD_INTERFACE_INFORMATION info, InterfaceInfo *out)
{
    out->number = info->InterfaceNumber;
    out->alternate = info->AlternateSetting;
    out->cls = info->Class;
    out->subClass = info->SubClass;
    out->protocol = info->Protocol;
    out->handle = info->InterfaceHandle;
    for (ULONG p = 0; p < info->NumberOfPipes; p++) {
        const USBD_PIPE_INFORMATION &pi = info->Pipes[p];
        out->pipes.push_back(
            PipeInfo{pi.PipeHandle, pi.EndpointAddress, pi.PipeType, pi.MaximumPacketSize, pi.Interval, pi.MaximumTransferSize});
    }
}

}  // namespace

/* ---- Request ---- */

bool Request::Wait(LONGLONG timeout)
{
    return ntm::RunUntil([this] { return completed; }, timeout);
}

BOOLEAN Request::Cancel() { return IoCancelIrp(irp); }

Request::~Request()
{
    if (irp != nullptr && completed && ntm::Booted())
        IoFreeIrp(irp);
}

const PipeInfo *Selection::Pipe(uint8_t endpoint) const
{
    for (const InterfaceInfo &i : interfaces) {
        for (const PipeInfo &p : i.pipes) {
            if (p.endpoint == endpoint)
                return &p;
        }
    }
    return nullptr;
}

/* ---- UsbClient ---- */

NTSTATUS UsbClient::DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = ClientDispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

void UsbClient::Forget()
{
    for (auto &c : g_clients)
        delete c.second;
    g_clients.clear();
}

UsbClient *UsbClient::Of(PDEVICE_OBJECT pdo)
{
    auto it = g_clients.find(pdo);
    return it == g_clients.end() ? nullptr : it->second;
}

UsbClient *UsbClient::Attach(PDEVICE_OBJECT pdo) { return Of(pdo); }

RequestPtr UsbClient::Send(RequestPtr request, ULONG ioctl, PVOID arg1, PVOID arg2, ULONG inputLength)
{
    PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
    if (irp == nullptr)
        throw std::runtime_error("IoAllocateIrp failed");
    request->irp = irp;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    if (ioctl == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        sp->Parameters.Others.Argument1 = request->Urb();
    } else if (ioctl == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) {
        sp->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        sp->Parameters.DeviceIoControl.Type3InputBuffer = arg1;
    } else {
        sp->Parameters.Others.Argument1 = arg1;
        sp->Parameters.Others.Argument2 = arg2;
    }
    sp->Parameters.DeviceIoControl.IoControlCode = ioctl;
    IoSetCompletionRoutine(irp, RequestDone, request.get(), TRUE, TRUE, TRUE);
    request->returned = IoCallDriver(lower_, irp);
    return request;
}

NTSTATUS UsbClient::SendAndWait(RequestPtr request)
{
    Send(request);
    request->Wait();
    return request->completed ? request->status : STATUS_PENDING;
}

Selection UsbClient::SelectConfiguration(const Bytes &configuration, const std::vector<std::pair<UCHAR, UCHAR>> &which,
                                         ULONG maxTransfer)
{
    std::vector<SettingOf> all = Settings(configuration);
    std::vector<SettingOf> chosen;
    for (const SettingOf &s : all) {
        bool seen = false;
        for (const SettingOf &c : chosen)
            seen = seen || c.number == s.number;
        if (seen)
            continue;
        UCHAR alternate = 0;
        for (const auto &w : which) {
            if (w.first == s.number)
                alternate = w.second;
        }
        for (const SettingOf &t : all) {
            if (t.number == s.number && t.alternate == alternate)
                chosen.push_back(t);
        }
    }
    size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (const SettingOf &c : chosen)
        size += InterfaceSize(c.endpoints);
    auto r = std::make_shared<Request>();
    r->buffer = configuration;
    r->urbSpace.assign(std::max(size, sizeof(URB)), 0);
    PURB urb = r->Urb();
    UsbBuildSelectConfigurationRequest(urb, size, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(r->buffer.data()));
    auto *cursor = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (const SettingOf &c : chosen) {
        auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        info->Length = (USHORT)InterfaceSize(c.endpoints);
        info->InterfaceNumber = c.number;
        info->AlternateSetting = c.alternate;
        info->NumberOfPipes = (ULONG)c.endpoints;
        for (size_t p = 0; p < c.endpoints; p++)
            info->Pipes[p].MaximumTransferSize = maxTransfer;
        cursor += info->Length;
    }
    Selection s;
    s.status = SendAndWait(r);
    s.urbStatus = urb->UrbHeader.Status;
    s.urbLength = urb->UrbHeader.Length;
    s.handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    if (NT_SUCCESS(s.status)) {
        cursor = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
        for (size_t i = 0; i < chosen.size(); i++) {
            auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
            InterfaceInfo out{};
            ReadInterface(info, &out);
            s.interfaces.push_back(out);
            cursor += info->Length;
        }
    }
    return s;
}

Selection UsbClient::SelectDefaultConfiguration()
{
    RequestPtr head = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9);
    head->Wait();
    USHORT total = (USHORT)(head->buffer[2] | head->buffer[3] << 8);
    RequestPtr full = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, total);
    full->Wait();
    return SelectConfiguration(full->Data());
}

NTSTATUS UsbClient::Deselect()
{
    auto r = std::make_shared<Request>();
    UsbBuildSelectConfigurationRequest(&r->urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    return SendAndWait(r);
}

Selection UsbClient::SelectInterface(USBD_CONFIGURATION_HANDLE config, UCHAR number, UCHAR alternate, ULONG pipes)
{
    auto r = std::make_shared<Request>();
    size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes ? pipes : 1);
    if (pipes == 0)
        size = offsetof(struct _URB_SELECT_INTERFACE, Interface) + InterfaceSize(0);
    r->urbSpace.assign(std::max(size, sizeof(URB)), 0);
    PURB urb = r->Urb();
    UsbBuildSelectInterfaceRequest(urb, size, config, number, alternate);
    urb->UrbSelectInterface.Interface.Length = (USHORT)InterfaceSize(pipes);
    urb->UrbSelectInterface.Interface.NumberOfPipes = pipes;
    for (ULONG p = 0; p < pipes; p++)
        urb->UrbSelectInterface.Interface.Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    Selection s;
    s.status = SendAndWait(r);
    s.urbStatus = urb->UrbHeader.Status;
    s.urbLength = urb->UrbHeader.Length;
    s.handle = config;
    if (NT_SUCCESS(s.status)) {
        InterfaceInfo out{};
        ReadInterface(&urb->UrbSelectInterface.Interface, &out);
        s.interfaces.push_back(out);
    }
    return s;
}

RequestPtr UsbClient::GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length)
{
    auto r = std::make_shared<Request>();
    r->buffer.assign(length, 0);
    UsbBuildGetDescriptorRequest(&r->urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                 r->buffer.data(), nullptr, length, nullptr);
    return Send(r);
}

RequestPtr UsbClient::VendorOrClass(USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                                    const Bytes &out, ULONG inLength)
{
    auto r = std::make_shared<Request>();
    r->buffer = in ? Bytes(inLength, 0) : out;
    UsbBuildVendorRequest(&r->urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index,
                          r->buffer.empty() ? nullptr : r->buffer.data(), nullptr, (ULONG)r->buffer.size(), nullptr);
    return Send(r);
}

RequestPtr UsbClient::Bulk(USBD_PIPE_HANDLE pipe, bool in, const Bytes &out, ULONG inLength, ULONG flags)
{
    auto r = std::make_shared<Request>();
    r->buffer = in ? Bytes(inLength, 0) : out;
    ULONG transferFlags = flags | (in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0);
    UsbBuildInterruptOrBulkTransferRequest(&r->urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           r->buffer.empty() ? nullptr : r->buffer.data(), nullptr,
                                           (ULONG)r->buffer.size(), transferFlags, nullptr);
    return Send(r);
}

RequestPtr UsbClient::PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe)
{
    auto r = std::make_shared<Request>();
    r->urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    r->urb.UrbHeader.Function = function;
    r->urb.UrbPipeRequest.PipeHandle = pipe;
    return Send(r);
}

RequestPtr UsbClient::Feature(USHORT function, USHORT selector, USHORT index)
{
    auto r = std::make_shared<Request>();
    UsbBuildFeatureRequest(&r->urb, function, selector, index, nullptr);
    return Send(r);
}

NTSTATUS UsbClient::PortStatus(ULONG *bits)
{
    auto r = std::make_shared<Request>();
    Send(r, IOCTL_INTERNAL_USB_GET_PORT_STATUS, bits);
    r->Wait();
    return r->status;
}

NTSTATUS UsbClient::Pnp(UCHAR minor, ULONG_PTR *information, const std::function<void(PIO_STACK_LOCATION)> &fill)
{
    PIRP irp = ntm::BuildIrp(self_, IRP_MJ_PNP, minor);
    if (fill)
        fill(IoGetNextIrpStackLocation(irp));
    return ntm::SendIrpSync(self_, irp, information);
}

NTSTATUS UsbClient::SetDevicePower(DEVICE_POWER_STATE state)
{
    PIRP irp = ntm::BuildIrp(self_, IRP_MJ_POWER, IRP_MN_SET_POWER);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.Power.Type = DevicePowerState;
    sp->Parameters.Power.State.DeviceState = state;
    return ntm::SendIrpSync(self_, irp);
}

/* ---- Direct requests ---- */

NTSTATUS SendToPdo(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill,
                   ULONG_PTR *information, NTSTATUS preset)
{
    auto r = std::make_shared<Request>();
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    r->irp = irp;
    irp->IoStatus.Status = preset;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->MinorFunction = minor;
    if (fill)
        fill(sp);
    IoSetCompletionRoutine(irp, RequestDone, r.get(), TRUE, TRUE, TRUE);
    r->returned = IoCallDriver(pdo, irp);
    r->Wait();
    if (information != nullptr)
        *information = irp->IoStatus.Information;
    return r->status;
}

std::vector<std::u16string> TakeIds(ULONG_PTR information, bool multi)
{
    std::vector<std::u16string> out;
    auto *p = reinterpret_cast<const WCHAR *>(information);
    if (p == nullptr)
        return out;
    const WCHAR *s = p;
    do {
        std::u16string one;
        for (; *s != 0; s++)
            one.push_back((char16_t)*s);
        s++;
        if (!one.empty() || !multi)
            out.push_back(one);
    } while (multi && *s != 0);
    ExFreePool(reinterpret_cast<PVOID>(information));
    return out;
}

/* ---- Fixture ---- */

void UsbTest::SetUp()
{
    ModelTest::SetUp();
    usbsim::Start();
}

void UsbTest::TearDown()
{
    if (ntm::Booted() && ntm::Stops().empty()) {
        usbsim::Stop();
        PDRIVER_OBJECT client = ntm::FindDriver("usbclient");
        if (client != nullptr && client->DeviceObject == nullptr)
            ntm::UnloadDriver(client);
    } else {
        usbsim::Abandon();
    }
    UsbClient::Forget();
    ModelTest::TearDown();
}

UsbClient *UsbTest::PlugAndAttach(std::shared_ptr<usbsim::Device> device, usbsim::Port **portOut)
{
    Bytes d = device->DeviceDescriptor();
    char id[64];
    snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", usbsim::desc::Word(d, 8), usbsim::desc::Word(d, 10));
    ntm::pnp::BindDriver(ntm::U16(id), "usbclient", UsbClient::DriverEntry);
    usbsim::Port *port = usbsim::Plug(device);
    ntm::RunUntilIdle();
    if (portOut != nullptr)
        *portOut = port;
    return UsbClient::Attach(port->Pdo());
}

UsbTest::HandsetSetup UsbTest::PlugConfiguredHandset(const usbsim::HandsetOptions &options)
{
    HandsetSetup s;
    s.handset = usbsim::MakeHandset(options);
    s.client = PlugAndAttach(s.handset, &s.port);
    if (s.client != nullptr)
        s.selection = s.client->SelectDefaultConfiguration();
    return s;
}

}  // namespace usbtest
