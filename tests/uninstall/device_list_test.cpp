/* Device lists over SetupAPI: devices of a setup class or interfaces of an interface class, present
 * only or phantoms too; the array grows past 16 entries, a refresh keeps its set and mode, and a
 * failure leaves nothing behind. The hardware-id and driver-key properties, the connected-device
 * test, and wide to ANSI text. */
#include "uninstall_fixture.h"

#include "uninstall.h"

#include <ntmodel/registry.h>

#include <cstring>

using namespace uninstalltest;

namespace {

// Comparing bytes is exact here, as a GUID is 16 bytes with no padding.
bool SameGuid(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }

class DeviceListTest : public UninstallTest {
protected:
    void SetUp() override
    {
        UninstallTest::SetUp();
        UseMachine("win7");
    }

    // Returns the devices in the order they were plugged, so a test can unplug chosen ones later.
    std::vector<PDEVICE_OBJECT> Plug(int count)
    {
        std::vector<PDEVICE_OBJECT> out;
        for (int i = 0; i < count; i++)
            out.push_back(PlugProductDevice());
        return out;
    }
};

TEST_F(DeviceListTest, SeventeenDevicesGrowTheArrayAndARefreshKeepsItsSetAndMode)
{
    Plug(17);
    // An ASSERT that fails in this lambda leaves only the lambda; the test body after AsProcess
    // still runs.
    AsProcess([&] {
        DeviceList *list = nullptr;
        ASSERT_TRUE(BuildDeviceList(&list, &kTestDeviceClass, TRUE, TRUE));
        EXPECT_TRUE(list->deviceMode);
        EXPECT_EQ(list->count, 17u);
        // The first 16 devices fill the array and the 17th makes it grow once, to 32.
        EXPECT_EQ(list->capacity, 32u);
        for (DWORD i = 0; i < list->count; i++) {
            EXPECT_TRUE(SameGuid(list->entries[i].device.ClassGuid, kTestDeviceClass));
            // Only interfaces have a path to fetch, so a list in device mode holds no details.
            EXPECT_EQ(list->entries[i].detail, nullptr);
        }
        // An 18th device arrives between build and refresh. The refresh still counts 17, because
        // it reads the set taken earlier, while the new list further down sees all 18.
        PlugProductDevice();
        /* The set is kept: its devices, and the device mode, whatever this call asks. */
        ASSERT_TRUE(BuildDeviceList(&list, &kProductInterface, TRUE, FALSE));
        EXPECT_TRUE(list->deviceMode);
        EXPECT_EQ(list->count, 17u);
        FreeDeviceList(list);

        DeviceList *interfaces = nullptr;
        ASSERT_TRUE(BuildDeviceList(&interfaces, &kProductInterface, TRUE, FALSE));
        EXPECT_FALSE(interfaces->deviceMode);
        EXPECT_EQ(interfaces->count, 18u);
        for (DWORD i = 0; i < interfaces->count; i++) {
            const DeviceListEntry &e = interfaces->entries[i];
            ASSERT_NE(e.detail, nullptr);
            // SetupAPI wants the size of the fixed structure here, not the size including the path
            // that follows it.
            EXPECT_EQ(e.detail->cbSize, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
            std::string path = e.detail->DevicePath;
            // A search from the end limited to position 0 is a prefix test. In an interface path,
            // # stands where the device's instance id has a backslash, and the interface class
            // GUID comes after it.
            EXPECT_EQ(path.rfind("\\\\?\\ROOT#QM71TEST#", 0), 0u) << path;
            EXPECT_NE(path.find("{17164e14-e08e-4801-8468-6f251b600881}"), std::string::npos) << path;
            EXPECT_TRUE(SameGuid(e.interfaceData.InterfaceClassGuid, kProductInterface));
            EXPECT_TRUE(e.interfaceData.Flags & SPINT_ACTIVE);
            EXPECT_TRUE(SameGuid(e.device.ClassGuid, kTestDeviceClass));
        }
        FreeDeviceList(interfaces);
    });
}

TEST_F(DeviceListTest, PresentDevicesAndPhantoms)
{
    std::vector<PDEVICE_OBJECT> devices = Plug(17);
    // Leaves 12 devices present; the 5 unplugged ones stay known as phantoms, so a list that is
    // not limited to present devices still has 17.
    for (int i = 0; i < 5; i++)
        UnplugDevice(devices[i]);
    AsProcess([&] {
        const struct {
            const GUID *guid;
            BOOL present, deviceMode;
            DWORD count;
        } cases[] = {
            {&kTestDeviceClass, TRUE, TRUE, 12},
            {&kTestDeviceClass, FALSE, TRUE, 17},
            {&kProductInterface, TRUE, FALSE, 12},
            {&kProductInterface, FALSE, FALSE, 17},
            {nullptr, TRUE, FALSE, 12},      // every class: device mode
            {nullptr, FALSE, FALSE, 17},
        };
        for (const auto &c : cases) {
            // Starts as null in each round, so that every case builds a new list; a list carried
            // over would be refreshed and keep its old set and mode.
            DeviceList *list = nullptr;
            ASSERT_TRUE(BuildDeviceList(&list, c.guid, c.present, c.deviceMode));
            EXPECT_EQ(list->count, c.count) << "present " << c.present << " device mode " << c.deviceMode;
            // Without a class GUID there is no interface class to enumerate, so device mode is
            // forced although the case asks for FALSE.
            EXPECT_EQ(list->deviceMode, c.guid == nullptr ? TRUE : c.deviceMode);
            FreeDeviceList(list);
        }
    });
}

TEST_F(DeviceListTest, FailuresLeaveNothingBehind)
{
    Plug(17);
    AsProcess([] {
        // Clears the code, so the one read next can only come from the call under test.
        SetLastError(0);
        EXPECT_FALSE(BuildDeviceList(nullptr, &kTestDeviceClass, TRUE, TRUE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

        // The allocation numbers follow from 17 devices. List and array are 1 and 2. In device
        // mode the growth is then 3. In interface mode the details of the first 16 entries are 3
        // to 18, the growth is 19 and the 17th detail is 20.
        const struct {
            const char *routine;
            int nth;
            BOOL deviceMode;
            DWORD error;   // what BuildDeviceList reports
        } failures[] = {
            {"SetupDiGetClassDevsA", 1, TRUE, ERROR_ACCESS_DENIED},
            {"LocalAlloc", 1, TRUE, ERROR_OUTOFMEMORY},   // the list
            {"LocalAlloc", 2, TRUE, ERROR_OUTOFMEMORY},   // its array
            {"LocalAlloc", 3, TRUE, ERROR_OUTOFMEMORY},   // the growth after 16 devices
            {"LocalAlloc", 3, FALSE, ERROR_OUTOFMEMORY},  // the first interface's detail
            {"LocalAlloc", 20, FALSE, ERROR_OUTOFMEMORY}, // a detail after the growth
        };
        for (const auto &f : failures) {
            // Each routine is made to fail with access denied. The SetupAPI error is passed on as
            // it is, while a failed allocation must be reported as out of memory whatever code it
            // left.
            w32::FailCall(f.routine, f.nth, ERROR_ACCESS_DENIED);
            DeviceList *list = nullptr;
            EXPECT_FALSE(BuildDeviceList(&list, f.deviceMode ? &kTestDeviceClass : &kProductInterface, TRUE,
                                         f.deviceMode))
                << f.routine << " " << f.nth;
            EXPECT_EQ(GetLastError(), f.error) << f.routine << " " << f.nth;
            EXPECT_EQ(list, nullptr);
        }
    });
}

TEST_F(DeviceListTest, HardwareIdAndDriverKey)
{
    // 22 characters of prefix and 3000 of filling give 3022, well past the buffer. A second id
    // follows, to show that only the first one is read.
    std::u16string longId = u"USB\\VID_4D71&PID_0701&" + ntm::U16(std::string(3000, 'z').c_str());
    PlugProductDevice({longId, u"QM71TEST\\IFACE"});
    PlugProductDevice({u"QM71TEST\\SHORT"});
    /* A phantom with no hardware id and no driver. */
    ntm::reg::SetString(MachineKey(u"System\\CurrentControlSet\\Enum\\ROOT\\QM71BARE\\0000"), u"DeviceDesc", u"bare");
    AsProcess([&] {
        HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        std::vector<std::string> ids, keys;
        std::vector<BOOL> read;
        SP_DEVINFO_DATA device;
        // The index follows the order of creation: the two plugged devices, then the bare phantom.
        // The checks on ids and keys below rely on it.
        for (DWORD i = 0; EnumDeviceInfo(set, i, &device); i++) {
            // Not initialised, so the empty strings expected for the phantom show that both
            // routines write a terminator even when the property is missing.
            char id[kHardwareIdSize], key[kHardwareIdSize];
            read.push_back(GetDeviceHardwareId(set, &device, id));
            ids.push_back(id);
            GetDeviceDriverKey(set, &device, key);
            keys.push_back(key);
        }
        // Read straight after the loop, before another call can change it: the enumeration ended
        // because the devices ran out, not because of an error.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
        EXPECT_FALSE(EnumDeviceInfo(set, 0, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        SetupDiDestroyDeviceInfoList(set);
        ASSERT_EQ(ids.size(), 3u);
        /* Too long for the buffer: the first 1023 characters of the first id. */
        EXPECT_TRUE(read[0]);
        // 1023 characters and the terminator make 1024; the text keeps the 22-character prefix and
        // 1001 of the filling, and the call still counts as a success.
        EXPECT_EQ(ids[0], ntm::Narrow(longId.substr(0, 1023)));
        EXPECT_EQ(keys[0], "{4d36e978-e325-11ce-bfc1-08002be10318}\\0000");
        EXPECT_TRUE(read[1]);
        EXPECT_EQ(ids[1], "QM71TEST\\SHORT");
        EXPECT_EQ(keys[1], "{4d36e978-e325-11ce-bfc1-08002be10318}\\0001");
        EXPECT_FALSE(read[2]);
        EXPECT_EQ(ids[2], "");
        EXPECT_EQ(keys[2], "");
    });
}

TEST_F(DeviceListTest, ADeviceIsPresentWhileItsDeviceIsLive)
{
    AsProcess([] { EXPECT_FALSE(IsDevicePresent(kProductGuid)); });
    PDEVICE_OBJECT pdo = PlugProductDevice();
    AsProcess([] {
        EXPECT_TRUE(IsDevicePresent(kProductGuid));
        EXPECT_TRUE(IsDevicePresent("{17164e14-e08e-4801-8468-6f251b600881}"));
        // The GUID is valid but names the setup class seen in the driver keys above, not an
        // interface class, so it matches no device.
        EXPECT_FALSE(IsDevicePresent("{4D36E978-E325-11CE-BFC1-08002BE10318}"));
        // Text that does not parse as a GUID gives FALSE, the same as an absent device.
        EXPECT_FALSE(IsDevicePresent("not a guid"));
    });
    UnplugDevice(pdo);
    // The unplugged device remains as a phantom, which does not count as present.
    AsProcess([] { EXPECT_FALSE(IsDevicePresent(kProductGuid)); });
}

TEST_F(UninstallTest, WideToAnsiThroughTheMachinesCodePage)
{
    UseMachine("winxp");
    AsProcess([] {
        EXPECT_EQ(WideToAnsi(nullptr), nullptr);
        char *text = WideToAnsi(L"可能性\\x");
        ASSERT_NE(text, nullptr);
        // In code page 932 the second character becomes 94 5C, whose second byte equals a
        // backslash. Code that looks for separators in this text byte by byte would take it for
        // one.
        EXPECT_STREQ(text, "\x89\xC2\x94\x5C\x90\xAB\\x");
        // The text is a LocalAlloc block that the caller owns.
        LocalFree(text);
    });
    // A copy of the same profile with only the code page changed, so any difference in the result
    // comes from the code page.
    w32::MachineProfile western = w32::Profile("winxp");
    western.ansiCodePage = 1252;
    UseMachine(western);
    AsProcess([] {
        char *text = WideToAnsi(L"caf\u00e9 \u53ef");
        ASSERT_NE(text, nullptr);
        // Code page 1252 has the accented letter as the single byte E9 but no place for the
        // Chinese character, which becomes the default question mark instead of failing the
        // conversion.
        EXPECT_STREQ(text, "caf\xE9 ?");
        LocalFree(text);
    });
}

}  // namespace
