/*
 * Supplies the test driver, the expected boxes and the machine and process helpers behind
 * UninstallTest. PlugProductDevice binds hardware ids to the driver and adds a root device; the
 * driver registers the product's interface when the device is added, enables it on start and
 * disables it on removal. g_vetoRemovals links the fixture to that driver, and TearDown resets it
 * because it outlives a test object. Run and AsProcess turn whatever a process left open, and its
 * reported problems, into test failures. The registry helpers follow the layout of the machine in
 * use, so UseMachine has to come before them.
 */
#include "uninstall_fixture.h"

#include <ntddk.h>
#include <ntmodel/registry.h>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace uninstalltest {

// The same GUID as the text kProductGuid in the header, which names the marker subkey; the two
// must be changed together.
const GUID kProductInterface = {0x17164E14, 0xE08E, 0x4801, {0x84, 0x68, 0x6F, 0x25, 0x1B, 0x60, 0x08, 0x81}};
const GUID kTestDeviceClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

namespace {

/* ---- A root device's function driver that registers the product's interface ---- */

struct InterfaceDevice {
    // The device below in the stack, as returned by the attach; PnP and power requests are
    // forwarded to it.
    PDEVICE_OBJECT lower;
    // Allocated by IoRegisterDeviceInterface and owned by this extension until REMOVE frees it.
    UNICODE_STRING link;
};

InterfaceDevice *ExtensionOf(PDEVICE_OBJECT device) { return static_cast<InterfaceDevice *>(device->DeviceExtension); }

NTSTATUS AddInterfaceDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(InterfaceDevice), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    InterfaceDevice *e = ExtensionOf(device);
    RtlZeroMemory(e, sizeof *e);
    // Registration only creates the link name; the interface stays disabled until the device has
    // started. It comes before the attach, so a failure has just the new device object to delete.
    status = IoRegisterDeviceInterface(pdo, &kProductInterface, nullptr, &e->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    e->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // IoCreateDevice sets this flag, and a driver must clear it itself for devices created outside
    // DriverEntry.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

bool g_vetoRemovals = false;

/* START enables the interface once the PDO has started; REMOVE disables it and goes; QUERY_REMOVE
 * fails while removals are vetoed. */
NTSTATUS InterfacePnp(PDEVICE_OBJECT device, PIRP irp)
{
    InterfaceDevice *e = ExtensionOf(device);
    // Read now because the request may no longer be touched once it has been passed down, while
    // the minor code is still needed afterwards.
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // The veto completes the request here, so the drivers below never see the query.
    if (minor == IRP_MN_QUERY_REMOVE_DEVICE && g_vetoRemovals) {
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    // The interface is withdrawn while the stack below is still whole, before the removal is
    // passed on.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoSetDeviceInterfaceState(&e->link, FALSE);
        RtlFreeUnicodeString(&e->link);
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    PDEVICE_OBJECT lower = e->lower;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (minor == IRP_MN_START_DEVICE && NT_SUCCESS(status))
        IoSetDeviceInterfaceState(&e->link, TRUE);
    // Detach and delete come only after the lower drivers have handled the removal. The extension
    // goes with the device, so e must not be used after this.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS InterfacePower(PDEVICE_OBJECT device, PIRP irp)
{
    // Must run while the current stack location is still this driver's, hence before the skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(device)->lower, irp);
}

// Nothing to release, as REMOVE deletes each device; the routine has to exist for the driver to be
// unloadable.
VOID InterfaceUnload(PDRIVER_OBJECT) {}

NTSTATUS InterfaceDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = InterfaceUnload;
    driver->DriverExtension->AddDevice = AddInterfaceDevice;
    driver->MajorFunction[IRP_MJ_PNP] = InterfacePnp;
    driver->MajorFunction[IRP_MJ_POWER] = InterfacePower;
    return STATUS_SUCCESS;
}

// Pads the number to four digits: 7 gives ROOT\QM71TEST\0007. n must not exceed 9999, because the
// padding length is an unsigned subtraction.
std::u16string InstancePath(size_t n)
{
    std::string digits = std::to_string(n);
    return u"ROOT\\QM71TEST\\" + ntm::U16(std::string(4 - digits.size(), '0').append(digits).c_str());
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const Box &box)
{
    return out << "{\"" << box.text << "\", \"" << box.caption << "\", 0x" << std::hex << box.flags << std::dec << "}";
}

// Code 2 with a second line gives the failure text, " (2)", a line break and that line; an empty
// second line adds no break. Boxes are compared exactly, so the spacing matters.
Box FailureBox(int code, const std::string &secondLine)
{
    std::string text = std::string(kFailureText) + " (" + std::to_string(code) + ")";
    if (!secondLine.empty())
        text += "\n" + secondLine;
    return Box{text, kCaption, MB_ICONERROR};
}

Box DefaultFailureBox(int code, const std::string &secondLine)
{
    std::string text = "Software was not uninstalled successfully (" + std::to_string(code) + ")";
    if (!secondLine.empty())
        text += "\n" + secondLine;
    return Box{text, "Uninstall", MB_ICONERROR};
}

Box SuccessBox() { return Box{kSuccessText, kCaption, MB_ICONINFORMATION}; }
Box CancelledBox() { return Box{kCancelledText, kCaption, MB_ICONINFORMATION}; }
Box OldDriverBox() { return Box{kOldDriverText, kCaption, MB_OKCANCEL | MB_ICONWARNING}; }

std::u16string MachineKey(const std::u16string &path) { return u"\\Registry\\Machine\\" + path; }

// Copies the texts, so the result stays usable after the list is freed; a null list gives an empty
// vector.
std::vector<std::string> Texts(const StringNode *list)
{
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
        out.push_back(list->text);
    return out;
}

// The veto is lifted first, since the driver would otherwise refuse the removals below. The base
// class comes last because removing devices still needs the model.
void UninstallTest::TearDown()
{
    g_vetoRemovals = false;
    /* A device the uninstaller disabled or removed is gone already. */
    for (PDEVICE_OBJECT pdo : devices_)
        if (ntm::pnp::FindNode(pdo))
            ntm::pnp::RemoveRootDevice(pdo);
    devices_.clear();
    ModelTest::TearDown();
}

void UninstallTest::UseMachine(const std::string &profile) { UseMachine(w32::Profile(profile)); }

void UninstallTest::UseMachine(const w32::MachineProfile &profile) { w32::UseMachine(profile); }

w32::RunResult UninstallTest::Run(const std::string &arguments, const std::vector<Action> &actions,
                                  const w32::TokenOptions &token, const std::string &program,
                                  const std::string &modulePath)
{
    w32::UserScript &user = w32::User();
    // Drops answers that an earlier run did not use, which would otherwise be taken by this one.
    user.Clear();
    for (const Action &a : actions) {
        switch (a.kind) {
        case Action::Answer: user.AnswerBox(a.value); break;
        case Action::Press: user.PressButton(a.value); break;
        case Action::Close: user.Close(); break;
        case Action::FailDialog: user.FailDialog(); break;
        }
    }
    w32::RunResult result = w32::RunProgram(w32::ProgramRun{program, modulePath, arguments, token});
    // Non-fatal, so the caller still gets the result and can check the exit code, which is not
    // judged here.
    for (const std::string &line : result.leftOpen)
        ADD_FAILURE() << "the run of " << program << " " << arguments << " left open: " << line;
    for (const std::string &line : result.problems)
        ADD_FAILURE() << "the run of " << program << " " << arguments << ": " << line;
    return result;
}

void UninstallTest::AsProcess(const std::function<void()> &body, const w32::TokenOptions &token)
{
    w32::ProcessOptions options;
    options.modulePath = kModulePath;
    options.token = token;
    w32::RunResult result = w32::RunProcess(options, [&] {
        body();
        return 0;
    });
    for (const std::string &line : result.leftOpen)
        ADD_FAILURE() << "left open: " << line;
    for (const std::string &line : result.problems)
        ADD_FAILURE() << line;
}

std::vector<Box> UninstallTest::Boxes() const
{
    std::vector<Box> out;
    for (const w32::MessageBoxRecord &r : w32::MessageBoxes())
        out.push_back(Box{r.text, r.caption, r.flags});
    return out;
}

std::u16string UninstallTest::AddPhantomDevice(const PhantomDevice &d)
{
    std::u16string deviceKey = ntm::pnp::EnumRootPath() + u"\\" + d.instancePath;
    ntm::reg::SetMultiString(deviceKey, u"HardwareID", d.hardwareIds);
    // The class is the part of the driver key before the backslash, so the two values cannot
    // disagree.
    ntm::reg::SetString(deviceKey, u"ClassGUID", d.driverKey.substr(0, d.driverKey.find(u'\\')));
    ntm::reg::SetString(deviceKey, u"Driver", d.driverKey);
    std::u16string driverKey = ntm::pnp::ClassRootPath() + u"\\" + d.driverKey;
    ntm::reg::CreateKey(driverKey);
    // An empty field leaves the value out altogether instead of writing an empty string.
    if (!d.infPath.empty())
        ntm::reg::SetString(driverKey, u"InfPath", d.infPath);
    if (!d.provider.empty())
        ntm::reg::SetString(driverKey, u"ProviderName", d.provider);
    ntm::reg::SetString(driverKey, u"MatchingDeviceId", u"usb\\vid_4d71&pid_0701");
    if (d.marker)
        ntm::reg::CreateKey(driverKey + u"\\" + ntm::U16(kProductGuid));
    return driverKey;
}

UninstallContext UninstallTest::NewContext(DriverSetDescriptor *descriptor)
{
    UninstallContext context;
    memset(&context, 0, sizeof context);
    context.descriptor = descriptor;
    context.osCode = GetOsCode();
    return context;
}

void UninstallTest::VetoRemovals(bool veto) { g_vetoRemovals = veto; }

void UninstallTest::MarkDriverInstalled()
{
    // Machines with security use the class key named by GUID; the 9x layout names it USB under
    // Services\Class.
    std::u16string usbClass = w32::Machine().HasSecurity()
                                  ? u"System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}"
                                  : u"System\\CurrentControlSet\\Services\\Class\\USB";
    ntm::reg::SetString(MachineKey(usbClass + u"\\0000"), u"MatchingDeviceId", u"usb\\vid_4d71&pid_0701");
}

PDEVICE_OBJECT UninstallTest::PlugProductDevice(const std::vector<std::u16string> &hardwareIds)
{
    for (const std::u16string &id : hardwareIds) {
        // An id is bound once per test, however many devices are plugged with it.
        if (std::find(bound_.begin(), bound_.end(), id) == bound_.end())
            ntm::pnp::BindDriver(id, "qm71ifacetest", InterfaceDriverEntry, &kTestDeviceClass);
        bound_.push_back(id);
    }
    // The counter never goes back, so a new device does not take over the keys of one unplugged
    // earlier.
    PDEVICE_OBJECT pdo = ntm::pnp::AddRootDevice(InstancePath(++plugged_), hardwareIds);
    devices_.push_back(pdo);
    return pdo;
}

void UninstallTest::UnplugDevice(PDEVICE_OBJECT pdo)
{
    // On failure, for instance under a veto, the function returns here and the device stays listed
    // for TearDown to remove.
    ASSERT_EQ(ntm::pnp::RemoveRootDevice(pdo), STATUS_SUCCESS);
    devices_.erase(std::remove(devices_.begin(), devices_.end(), pdo), devices_.end());
}

}  // namespace uninstalltest
