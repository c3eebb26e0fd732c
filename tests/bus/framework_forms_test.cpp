/* The framework as the bus driver builds it: the path readers and the parameter reader, the
 * bus device's names, the instance-identifier query, strings in a chosen language, the lenient
 * vendor class and the configuration by number, the port status as a truth value, the internal
 * ioctl and stall recovery ending in a wait record, and the child trace records. */
#include "bus_fixture.h"

#include <usbdlib.h>

#include <cstring>

namespace bustest {
namespace {

using FrameworkFormsTest = BusTest;
using usbsim::Fault;
using usbsim::Match;

/* A plain started bus device: one vendor interface with a bulk pair. */
Bytes VendorConfiguration()
{
    // Address 0x81 has the direction bit 0x80 set, so it is IN endpoint 1, and 0x02 is OUT
    // endpoint 2. Tests that only need a bus device that starts use this configuration.
    return desc::Config(1)
        .Interface(0, 0, 0xFF, 0, 0)
        .Endpoint(0x81, desc::kBulk, 64)
        .Endpoint(0x02, desc::kBulk, 64)
        .Build();
}

/* ---- Path readers ---- */

enum class Form { Dword, BinaryLength, BinaryData };

// One row of the table test below: the loop stores the values, arms the failure, calls the reader
// that the form selects, then compares the status, the number and the bytes.
struct PathCase {
    const char *name;
    // Null when the case needs nothing stored, as for a missing value. The loop tests it before
    // calling.
    std::function<void(const std::u16string &key)> values;   /* under the driver key */
    const char16_t *path;
    Form form;
    // Passed in through the same variable that brings the length back. The test's own buffer is
    // four bytes larger, so a write beyond this size is seen.
    ULONG capacity;                  /* BinaryData: the buffer's size */
    // Runs after the values are stored, so a failure armed for the next call hits the reader and
    // not the test's own registry setup.
    std::function<void()> inject;    /* a failure to come */
    NTSTATUS status;
    // The two readers differ on failure. The DWORD reader must leave the caller's number
    // untouched, while the binary reader must set the length to 0, even where a capacity of 4 went
    // in.
    ULONG value;                     /* Dword: the value (the preset when it fails); else the length */
    Bytes data;                      /* BinaryData: the bytes copied */
};

// No case stores this number, so finding it afterwards shows that the reader wrote nothing, and
// finding anything else shows that it did.
const ULONG kPreset = 0xA5A5A5A5;

// An empty vector stores a value that exists with length 0. That is a different case from a
// missing value, and the readers answer it with another status.
void Binary(const std::u16string &key, const std::u16string &name, const Bytes &b)
{
    ntm::reg::SetValue(key, name, REG_BINARY, b.data(), b.size());
}

// All cases share one device and one driver key. Values stored directly under the key stay there
// for later cases, so a new case needs a name of its own or the same contents, and the name Absent
// must never be stored.
TEST_F(FrameworkFormsTest, PathReadersReadWhatThePathNamesAndNothingElse)
{
    usbsim::Port *port = Plug(MakeDevice({VendorConfiguration()}));
    ASSERT_NE(Bus(port), nullptr);
    const std::u16string scenario3 = u"\\Scenarios\\Scenario_3";
    // Binary data is read as a number with its lowest byte first: {0x34, 0x12} gives 0x34 + 0x12 *
    // 256 = 0x1234, and of {1, 2, 3, 4, 5, 6} the first four give 0x04030201. A value typed
    // REG_DWORD gets no such leniency: three bytes of it fail.
    const PathCase cases[] = {
        {"a value of the driver key itself", [](auto &k) { ntm::reg::SetDword(k, u"EnableCR6293", 7); },
         u"EnableCR6293", Form::Dword, 0, nullptr, STATUS_SUCCESS, 7, {}},
        {"a value of a subkey", [&](auto &k) { ntm::reg::SetDword(k + scenario3, u"EnableCR6293", 5); },
         u"Scenarios\\Scenario_3\\EnableCR6293", Form::Dword, 0, nullptr, STATUS_SUCCESS, 5, {}},
        {"several levels deep",
         [](auto &k) { ntm::reg::SetDword(k + u"\\Scenarios\\Scenario_1\\ifc_02\\AdditionalIfcs", u"0000", 3); },
         u"Scenarios\\Scenario_1\\ifc_02\\AdditionalIfcs\\0000", Form::Dword, 0, nullptr, STATUS_SUCCESS, 3, {}},
        {"names compare without case", [&](auto &k) { ntm::reg::SetDword(k + scenario3, u"EnableCR6293", 9); },
         u"scenarios\\SCENARIO_3\\enablecr6293", Form::Dword, 0, nullptr, STATUS_SUCCESS, 9, {}},
        {"a missing value", nullptr, u"Absent", Form::Dword, 0, nullptr, STATUS_OBJECT_NAME_NOT_FOUND, kPreset, {}},
        {"a missing subkey", nullptr, u"Scenarios\\Scenario_9\\EnableCR6293", Form::Dword, 0, nullptr,
         STATUS_OBJECT_NAME_NOT_FOUND, kPreset, {}},
        {"two bytes of binary are a little-endian number", [](auto &k) { Binary(k, u"Word", {0x34, 0x12}); },
         u"Word", Form::Dword, 0, nullptr, STATUS_SUCCESS, 0x1234, {}},
        {"of six bytes of binary the first four", [](auto &k) { Binary(k, u"Long", {1, 2, 3, 4, 5, 6}); }, u"Long",
         Form::Dword, 0, nullptr, STATUS_SUCCESS, 0x04030201, {}},
        {"a string is no number", [](auto &k) { ntm::reg::SetString(k, u"Text", u"7"); }, u"Text", Form::Dword, 0,
         nullptr, STATUS_UNSUCCESSFUL, kPreset, {}},
        {"a DWORD of three bytes", [](auto &k) { ntm::reg::SetValue(k, u"Short", REG_DWORD, "\1\2\3", 3); },
         u"Short", Form::Dword, 0, nullptr, STATUS_UNSUCCESSFUL, kPreset, {}},
        {"an empty binary is no number", [](auto &k) { Binary(k, u"Empty", {}); }, u"Empty", Form::Dword, 0, nullptr,
         STATUS_UNSUCCESSFUL, kPreset, {}},
        {"the length of a byte array", [&](auto &k) { Binary(k + scenario3, u"DeviceStartCommand", {1, 2, 3, 4, 5}); },
         u"Scenarios\\Scenario_3\\DeviceStartCommand", Form::BinaryLength, 0, nullptr, STATUS_SUCCESS, 5, {}},
        {"its bytes", [](auto &k) { Binary(k, u"Bytes", {9, 8, 7}); }, u"Bytes", Form::BinaryData, 3, nullptr,
         STATUS_SUCCESS, 3, {9, 8, 7}},
        {"an empty byte array: no length", [](auto &k) { Binary(k, u"Empty", {}); }, u"Empty", Form::BinaryLength, 0,
         nullptr, STATUS_UNSUCCESSFUL, 0, {}},
        {"an empty byte array: no data", [](auto &k) { Binary(k, u"Empty", {}); }, u"Empty", Form::BinaryData, 4,
         nullptr, STATUS_UNSUCCESSFUL, 0, {}},
        {"a DWORD is no byte array", [](auto &k) { ntm::reg::SetDword(k, u"Number", 1); }, u"Number",
         Form::BinaryLength, 0, nullptr, STATUS_UNSUCCESSFUL, 0, {}},
        {"a byte array grown since its length was read",
         [](auto &k) { Binary(k, u"Grown", {1, 2, 3, 4, 5, 6}); }, u"Grown", Form::BinaryData, 4, nullptr,
         STATUS_UNSUCCESSFUL, 0, {}},
        {"a byte array shrunk since", [](auto &k) { Binary(k, u"Shrunk", {1, 2}); }, u"Shrunk", Form::BinaryData, 8,
         nullptr, STATUS_SUCCESS, 2, {1, 2}},
        {"a missing byte array", nullptr, u"Absent", Form::BinaryLength, 0, nullptr, STATUS_OBJECT_NAME_NOT_FOUND, 0,
         {}},
        {"the key-opening routine is not found", [](auto &k) { ntm::reg::SetDword(k, u"Value", 1); }, u"Value",
         Form::Dword, 0, [] { ntm::InjectFailure("ORVAWH_FindIoOpenDeviceRegistryKey", 1, STATUS_NOT_FOUND); },
         STATUS_NOT_FOUND, kPreset, {}},
        {"the driver key does not open", [](auto &k) { ntm::reg::SetDword(k, u"Value", 1); }, u"Value",
         Form::BinaryLength, 0, [] { ntm::InjectFailure("IoOpenDeviceRegistryKey", 1, STATUS_ACCESS_DENIED); },
         STATUS_ACCESS_DENIED, 0, {}},
        {"no memory for the subkey path", [&](auto &k) { ntm::reg::SetDword(k + scenario3, u"Value", 1); },
         u"Scenarios\\Scenario_3\\Value", Form::Dword, 0, [] { ntm::FailPoolAllocation(1, FRAMEWORK_STRING_TAG); },
         STATUS_INSUFFICIENT_RESOURCES, kPreset, {}},
        {"the query fails", [](auto &k) { ntm::reg::SetDword(k, u"Value", 1); }, u"Value", Form::Dword, 0,
         [] { ntm::reg::FailCall("RtlQueryRegistryValues", 1, STATUS_INSUFFICIENT_RESOURCES); },
         STATUS_INSUFFICIENT_RESOURCES, kPreset, {}},
    };
    const std::u16string key = DriverKeyOf(port);
    PDEVICE_OBJECT pdo = port->Pdo();
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases store values under Scenario_3. Without the deletion one case could read
        // what an earlier one left there.
        ntm::reg::DeleteKeyTree(key + u"\\Scenarios");
        if (c.values)
            c.values(key);
        if (c.inject)
            c.inject();
        // For the DWORD form this is the output slot with its preset. For the binary data form it
        // is the buffer size going in and the byte count coming out.
        ULONG value = c.form == Form::Dword ? kPreset : c.capacity;
        // The extra four bytes stand directly behind the capacity the reader is told of, and their
        // 0xEE pattern is compared after the call.
        Bytes buffer(c.capacity + 4, 0xEE);
        NTSTATUS status = AtPassive([&] {
            switch (c.form) {
            case Form::Dword:
                return ORVAUSB_ReadDeviceRegistryPathDword(pdo, reinterpret_cast<PCWSTR>(c.path), &value);
            case Form::BinaryLength:
                // The capacity of a length query is 0, which is also the length expected on
                // failure. Starting from the preset shows that the reader itself stored the 0.
                value = kPreset;
                return ORVAUSB_ReadDeviceRegistryPathBinary(pdo, reinterpret_cast<PCWSTR>(c.path), nullptr, &value);
            default:
                return ORVAUSB_ReadDeviceRegistryPathBinary(pdo, reinterpret_cast<PCWSTR>(c.path), buffer.data(),
                                                            &value);
            }
        });
        // A failure that the reader did not reach would otherwise stay armed and hit the next case
        // or its setup.
        ntm::ClearInjectedFailures();
        ntm::ClearPoolFailures();
        ntm::reg::ClearFailures();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(value, c.value);
        if (c.form == Form::BinaryData) {
            // Only the expected bytes are compared. In the shrunk case the capacity is 8 and two
            // bytes come back, so bytes 0 and 1 are checked, bytes 8 to 11 must still be 0xEE, and
            // bytes 2 to 7 are left open. A failing case compares two empty ranges.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.data.size()), c.data);
            EXPECT_EQ(Bytes(buffer.begin() + c.capacity, buffer.end()), Bytes(4, 0xEE)) << "past the buffer";
        }
    }
}

/* A scenario path as the driver formats it reads the value of that scenario's subkey. */
TEST_F(FrameworkFormsTest, AFormattedScenarioPathReadsItsScenario)
{
    usbsim::Port *port = Plug(MakeDevice({VendorConfiguration()}));
    ntm::reg::SetDword(DriverKeyOf(port) + u"\\Scenarios\\Scenario_3", u"EnableCR6293", 0x6293);
    ULONG value = 0;
    NTSTATUS status = AtPassive([&] {
        // Starts empty, so that the free below has a defined string to work on even when the
        // formatting fails before it stores anything.
        UNICODE_STRING path = {0, 0, nullptr};
        // With 3 for %u the path becomes Scenarios\Scenario_3\EnableCR6293, the place where the
        // value was stored above. The reader gets the bare buffer without a length, so it depends
        // on the terminator that the formatting leaves.
        NTSTATUS s = ORVAUSB_FormatUnicodeString(&path, TRUE, L"Scenarios\\Scenario_%u\\EnableCR6293", 3u);
        if (NT_SUCCESS(s))
            s = ORVAUSB_ReadDeviceRegistryPathDword(port->Pdo(), path.Buffer, &value);
        // Reached on both paths. The status was saved first, so the free cannot change what the
        // test compares.
        ORVAUSB_FreeUnicodeString(&path);
        return s;
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(value, 0x6293u);
}

/* ---- The parameter reader ---- */

TEST_F(FrameworkFormsTest, TheParameterReaderStopsAtAnUnreadableValueAndKeepsWhatItRead)
{
    // The reader fills an array parallel to FrameworkParameterTable, one record per entry in table
    // order. The cases differ in how far it gets, and each checks the records before and after
    // that point.
    usbsim::Port *port = Plug(MakeDevice({VendorConfiguration()}));
    const std::u16string key = DriverKeyOf(port);
    struct ReaderCase {
        const char *name;
        std::function<void()> prepare;
        NTSTATUS status;
        // When the reader stops early this is the index of the entry it stopped at. 0 is taken to
        // mean that no array was returned at all, so a stop at the very first entry cannot be
        // written as a case here.
        ULONG readUpTo;      /* records filled: the defaults, or the value where present */
    };
    const ReaderCase cases[] = {
        {"nothing in the key: every default", [] {}, STATUS_SUCCESS, FrameworkParameterCount},
        {"a present value", [&] { ntm::reg::SetDword(key, u"RemoveDelayInMsec", 7); }, STATUS_SUCCESS,
         FrameworkParameterCount},
        {"a string stops the table", [&] { ntm::reg::SetString(key, u"Configuration", u"two"); }, STATUS_UNSUCCESSFUL,
         ConfigurationParam},
        {"no memory for the records", [] { ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG); },
         STATUS_INSUFFICIENT_RESOURCES, 0},
    };
    for (const ReaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes back what the previous case stored, so that the string under Configuration, for
        // one, does not stop the reader again.
        for (const ParameterTableEntry &entry : FrameworkParameterTable)
            ntm::reg::DeleteValue(key, ntm::U16(entry.Name));
        c.prepare();
        HANDLE handle = nullptr;
        ASSERT_EQ(ntm::reg::OpenKeyHandle(key, KEY_READ, false, &handle), STATUS_SUCCESS);
        // A pointer that is neither null nor valid: if the reader fails without writing the slot,
        // the null check below catches it.
        ParameterValue *values = reinterpret_cast<ParameterValue *>(1);
        NTSTATUS status = AtPassive([&] { return ORVAUSB_ReadFrameworkParameters(&values, handle); });
        // Disarmed before the test goes on, so that a failure the reader did not use up cannot hit
        // a later allocation.
        ntm::ClearPoolFailures();
        ZwClose(handle);
        EXPECT_EQ(status, c.status);
        // Without an array there is nothing to examine or free, so the rest of the loop body is
        // skipped.
        if (c.readUpTo == 0) {
            EXPECT_EQ(values, nullptr) << "the slot stays empty";
            continue;
        }
        ASSERT_NE(values, nullptr);
        for (ULONG i = 0; i < FrameworkParameterCount; i++) {
            SCOPED_TRACE(ntm::Narrow(FrameworkParameterTable[i].Name));
            // Taken from the registry itself and not from the case, so the same checks serve an
            // empty key and one with a value in it.
            const bool present = ntm::reg::ValueExists(key, ntm::U16(FrameworkParameterTable[i].Name));
            // The record at readUpTo falls between the two branches and is not checked. With the
            // string under Configuration, the records before ConfigurationParam must be filled and
            // those after it must still be zero.
            if (i < c.readUpTo) {
                EXPECT_EQ(values[i].Default, (ULONG)FrameworkParameterTable[i].Default);
                EXPECT_EQ(values[i].Present, present ? TRUE : FALSE);
                if (!present) {
                    EXPECT_EQ(values[i].Value, values[i].Default);
                }
            } else if (i > c.readUpTo) {
                EXPECT_EQ(values[i].Present, FALSE);
                EXPECT_EQ(values[i].Default, 0u) << "not reached";
            }
        }
        // The first letter together with the status picks out the case "a present value". The
        // string case also begins with an a but fails, so renaming or adding a case can change
        // which ones are checked here.
        if (c.status == STATUS_SUCCESS && c.name[0] == 'a') {
            EXPECT_EQ(values[RemoveDelayInMsecParam].Value, 7u);
        }
        // The caller owns the array, also when the reader returned a failure after filling part of
        // it.
        ExFreePool(values);
    }
}

/* ---- Names ---- */

struct NameCase {
    // The device and link texts are the full names expected once the handset is plugged in,
    // including the number that the driver puts in place of the marks.
    const char *name;
    std::function<void(const std::u16string &key)> values;
    const char16_t *device;
    const char16_t *link;
};

// The link normally carries the number after the device's, as in qm71b000 and qm71b001, unless the
// value asks for the instance number in both. A published name ending in one or three marks gets a
// single digit, Handset0, while one without marks gets three, Handset000.
TEST_F(FrameworkFormsTest, TheBusDeviceIsNamedByTheFrameworksRules)
{
    const NameCase cases[] = {
        {"the templates", nullptr, u"\\Device\\qm71b000", u"\\DosDevices\\qm71b001"},
        {"the instance number for the link", [](auto &k) { ntm::reg::SetDword(k, u"UseInstanceNumberForSymLink", 1); },
         u"\\Device\\qm71b000", u"\\DosDevices\\qm71b000"},
        {"a published name ending in one mark",
         [](auto &k) { ntm::reg::SetString(k, u"PublishedDeviceName", u"Handset#"); }, u"\\Device\\Handset0",
         u"\\DosDevices\\Handset1"},
        {"a published name without marks", [](auto &k) { ntm::reg::SetString(k, u"PublishedDeviceName", u"Handset"); },
         u"\\Device\\Handset000", u"\\DosDevices\\Handset001"},
        {"a published name ending in three marks",
         [](auto &k) { ntm::reg::SetString(k, u"PublishedDeviceName", u"Handset###"); }, u"\\Device\\Handset0",
         u"\\DosDevices\\Handset1"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the plug, because the device already has its name and its link by the time
        // PlugHandset returns.
        prepareKey_ = c.values;
        usbsim::Port *port = PlugHandset();
        PDEVICE_OBJECT device = BusDevice(port);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(ntm::DeviceName(device), c.device);
        EXPECT_EQ(ntm::LinkTarget(c.link), c.device);
        EXPECT_NE(device->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);
        EXPECT_EQ(device->DeviceType, (DEVICE_TYPE)FILE_DEVICE_UNKNOWN);
        // The unplug is also what lets the next case start again from number 000, since the cases
        // expect the same numbers.
        Unplug(port);
        EXPECT_EQ(ntm::LinkTarget(c.link), u"") << "unpublished at removal";
    }
}

/* A link that cannot be made undoes the creation: no device, no name, nothing left. */
TEST_F(FrameworkFormsTest, ACreationWhoseLinkFailsLeavesNothing)
{
    // The failure is armed for the link name that the templates give, qm71b001. By then the device
    // object has been created, so the add has something to undo.
    usbsim::Port *port = PlugHandset(usbsim::HandsetOptions(), [](usbsim::Port *) {
        ntm::InjectFailure("IoCreateUnprotectedSymbolicLink", 1, STATUS_OBJECT_NAME_COLLISION, u"qm71b001");
    });
    EXPECT_EQ(StateOf(port), ntm::pnp::NodeState::AddFailed);
    EXPECT_EQ(BusDevice(port), nullptr);
    EXPECT_EQ(ntm::LookupDevice(u"\\Device\\qm71b000"), nullptr);
    EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), 0u);
}

/* ---- The instance identifier ---- */

struct InstanceIdCase {
    const char *name;
    // When false the script is not installed and the PDO answers in its ordinary way, so the pnp
    // member of that row has no effect.
    bool script;
    usbsim::PnpScript pnp;
    bool added;
};

// The query has to start at the PDO and not at the top of the stack. The test collects the trace
// lines of all identifier queries during the plug and checks that none of them names qm71bus.
TEST_F(FrameworkFormsTest, TheInstanceIdentifierIsAskedOfThePdoItself)
{
    usbsim::PnpScript later;
    later.minor = IRP_MN_QUERY_ID;
    later.idType = BusQueryInstanceID;
    // This script changes nothing but the timing: the real answer comes 20 ms late, so the caller
    // has to wait for it instead of reading the result at once.
    later.overrideStatus = false;
    later.delay = 20 * ntm::kMillisecond;
    later.skip = 1;   /* the manager's own identification comes first */
    // Copied from the delayed script, so the minor code, the identifier type and the skip carry
    // over. The delay is set back to 0 here and put in again for the last variant.
    usbsim::PnpScript failing = later;
    failing.overrideStatus = true;
    failing.delay = 0;
    failing.status = STATUS_IO_DEVICE_ERROR;
    usbsim::PnpScript failingLater = failing;
    failingLater.delay = 20 * ntm::kMillisecond;
    const InstanceIdCase cases[] = {
        {"answered at once", false, later, true},
        {"answered later", true, later, true},
        {"refused", true, failing, false},
        {"refused later", true, failingLater, false},
    };
    values_[u"TestMode"] = 1;   /* no children, whose identifiers qm71bus answers itself */
    for (const InstanceIdCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each case counts only its own queries. The trace callback
        // holds a reference to it.
        std::vector<std::string> calls;
        ntm::EnableTrace(ntm::kTraceIrp, [&](const std::string &line) {
            if (line.find(" IRP_MJ_PNP IRP_MN_QUERY_ID ") != std::string::npos)
                calls.push_back(line);
        });
        usbsim::Port *port = PlugHandset(usbsim::HandsetOptions(), [&](usbsim::Port *p) {
            if (c.script)
                p->ScriptPnp(c.pnp);
        });
        // Has to come before the vector goes out of scope, and before the unplug, whose requests
        // are not part of the count.
        ntm::EnableTrace(0, nullptr);
        EXPECT_GE(calls.size(), 2u) << "the manager's identification and the bus device's query";
        for (const std::string &line : calls)
            EXPECT_EQ(line.find("qm71bus"), std::string::npos) << "the stack above the PDO saw " << line;
        // A refused or late refused query must fail the whole add, so there is no bus device left
        // to look at in the other branch.
        if (c.added) {
            ASSERT_NE(Bus(port), nullptr);
            EXPECT_EQ(qm71test::W(Bus(port)->ParentInstanceId), u"0123456789");
        } else {
            EXPECT_EQ(StateOf(port), ntm::pnp::NodeState::AddFailed);
            EXPECT_EQ(BusDevice(port), nullptr);
        }
        // Done for the failed adds too, so that the pool check after it covers both the removal
        // and the undone creation.
        Unplug(port);
        EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), 0u) << "the request and the answer are freed";
    }
}

/* ---- Strings in a language ---- */

struct LanguageCase {
    // The strings are put on a fresh device before it is plugged in, and the failure is armed only
    // once its bus device exists.
    const char *name;
    std::function<void(usbsim::Device &)> strings;
    USHORT wanted;
    std::function<void(usbsim::Port *)> inject;
    NTSTATUS status;
    const char16_t *text;                 /* the string returned */
    // The order matters, since a second entry shows a retry: {0, 0x0409} means that language 0 was
    // asked for first and the listed language after it.
    std::vector<uint16_t> requested;      /* the languages of the requests for string 5, in order */
    bool listRead;                        /* string 0 was read */
};

const uint8_t kText = 5;

Match StringReads(uint8_t index)
{
    Match m = Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    m.descriptorType = desc::kString;
    (void)index;
    return m;
}

// Languages 0 and 0xFFFF are requested directly. For any other the list in string 0 is read first,
// the wanted language is used if listed, and otherwise the first one listed. With 0x0409 and
// 0x0407 listed, a wish for 0x0411 ends in a request for 0x0409.
TEST_F(FrameworkFormsTest, AStringIsReadInTheWantedLanguageWhenTheDeviceListsIt)
{
    // A length of 5 leaves three bytes after the two-byte header, which is not a whole number of
    // 16-bit characters. The other one has a proper length, but its type byte is 2 where a string
    // descriptor has 3.
    const Bytes oddLength = {5, 3, 'a', 0, 'b'};
    const Bytes wrongType = {4, 2, 'a', 0};
    // A malformed answer and a failed request are treated differently. For language 0 a malformed
    // string leads on to the list and a second request, while a request that fails ends the call
    // with its own status. An unusable list is no error: language 0 is tried instead.
    const LanguageCase cases[] = {
        {"the wanted language listed",
         [](usbsim::Device &d) {
             d.SetLanguages({0x0409, 0x0407});
             d.SetString(kText, u"english", 0x0409);
             d.SetString(kText, u"deutsch", 0x0407);
         },
         0x0407, nullptr, STATUS_SUCCESS, u"deutsch", {0x0407}, true},
        {"not listed: the first listed one",
         [](usbsim::Device &d) {
             d.SetLanguages({0x0409, 0x0407});
             d.SetString(kText, u"english", 0x0409);
         },
         0x0411, nullptr, STATUS_SUCCESS, u"english", {0x0409}, true},
        {"language 0 is asked for as it is",
         [](usbsim::Device &d) { d.SetString(kText, u"neutral", 0); }, 0, nullptr, STATUS_SUCCESS, u"neutral", {0},
         false},
        {"language 0xFFFF is asked for as it is",
         [](usbsim::Device &d) { d.SetString(kText, u"any", 0xFFFF); }, 0xFFFF, nullptr, STATUS_SUCCESS, u"any",
         {0xFFFF}, false},
        {"a malformed answer to language 0: the first listed language",
         [&](usbsim::Device &d) {
             d.SetRawString(kText, 0, oddLength);
             d.SetString(kText, u"english", 0x0409);
         },
         0, nullptr, STATUS_SUCCESS, u"english", {0, 0x0409}, true},
        {"a refused request in language 0 ends it",
         [](usbsim::Device &d) { d.SetString(kText, u"english", 0x0409); }, 0,
         [](usbsim::Port *p) { p->Inject(StringReads(kText), Fault::Fail(STATUS_IO_DEVICE_ERROR, 0), 1); },
         STATUS_IO_DEVICE_ERROR, nullptr, {0}, false},
        {"no language list: language 0",
         [](usbsim::Device &d) {
             d.ClearLanguages();
             d.SetString(kText, u"neutral", 0);
         },
         0x0409, nullptr, STATUS_SUCCESS, u"neutral", {0}, true},
        {"an empty language list: language 0",
         [](usbsim::Device &d) {
             d.SetLanguages({});
             d.SetString(kText, u"neutral", 0);
         },
         0x0409, nullptr, STATUS_SUCCESS, u"neutral", {0}, true},
        {"a malformed language list: language 0",
         [&](usbsim::Device &d) {
             d.SetRawLanguages(oddLength);
             d.SetString(kText, u"neutral", 0);
         },
         0x0409, nullptr, STATUS_SUCCESS, u"neutral", {0}, true},
        {"a malformed string",
         [&](usbsim::Device &d) { d.SetRawString(kText, 0x0409, wrongType); }, 0x0409, nullptr,
         STATUS_UNSUCCESSFUL, nullptr, {0x0409}, true},
        {"a missing string", [](usbsim::Device &) {}, 0x0409, nullptr, STATUS_UNSUCCESSFUL, nullptr, {0x0409}, true},
        {"no memory", [](usbsim::Device &d) { d.SetString(kText, u"english", 0x0409); }, 0x0409,
         [](usbsim::Port *) { ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG); }, STATUS_INSUFFICIENT_RESOURCES,
         nullptr, {}, false},
    };
    for (const LanguageCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<usbsim::Device> device = MakeDevice({VendorConfiguration()});
        c.strings(*device);
        usbsim::Port *port = Plug(device);
        PDEVICE_OBJECT bus = BusDevice(port);
        ASSERT_NE(bus, nullptr);
        // Drops the requests made during the plug, so that the log holds only what the call under
        // test sends.
        usbsim::ClearLog();
        // Armed this late, the failure hits the call below and not the start of the device.
        if (c.inject)
            c.inject(port);
        // No case expects STATUS_PENDING, so a call that never stores its status is noticed.
        NTSTATUS status = STATUS_PENDING;
        PUSB_STRING_DESCRIPTOR string = nullptr;
        AtPassive([&] {
            string = ORVAUSB_GetStringDescriptor(&status, bus, kText, c.wanted);
            return STATUS_SUCCESS;
        });
        ntm::ClearPoolFailures();
        EXPECT_EQ(status, c.status);
        std::vector<uint16_t> requested;
        bool listRead = false;
        for (const usbsim::LogEntry &e : Urbs(port, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)) {
            // The low byte of wValue is the string index and wIndex is the language, as in a
            // standard string descriptor request. Index 0 is the language list.
            if ((e.setup.wValue & 0xFF) == kText)
                requested.push_back(e.setup.wIndex);
            else if ((e.setup.wValue & 0xFF) == 0)
                listRead = true;
        }
        EXPECT_EQ(requested, c.requested);
        EXPECT_EQ(listRead, c.listRead);
        if (c.text == nullptr) {
            EXPECT_EQ(string, nullptr);
        } else {
            ASSERT_NE(string, nullptr);
            // The length byte counts the two header bytes and then two for each character, so
            // "english" has 16 and (16 - 2) / 2 = 7. The length is used because the descriptor
            // carries no terminator.
            std::u16string text(reinterpret_cast<const char16_t *>(string->bString), (string->bLength - 2) / 2);
            EXPECT_EQ(text, c.text);
            // The returned descriptor is pool memory that belongs to the caller.
            ExFreePool(string);
        }
        Unplug(port);
    }
}

/* ---- The vendor class and the configuration ---- */

/* Any first interface binds, endpoints or none; its class code is what its pipes report. */
TEST_F(FrameworkFormsTest, AFirstInterfaceWithoutEndpointsBindsAndReportsItsClass)
{
    // The only endpoint sits on the second interface, so a driver that searched past the first one
    // would report a pipe and fail the null checks below.
    Bytes configuration = desc::Config(1)
                              .Interface(0, 0, 0x0E, 0x01, 0x00)
                              .Interface(1, 0, 0x0E, 0x02, 0x00)
                              .Endpoint(0x81, desc::kBulk, 512)
                              .Build();
    usbsim::Port *port = Plug(MakeDevice({configuration}));
    ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started);
    EXPECT_EQ(port->Dev().Configuration(), 1);
    FdoExtension *fdo = Fdo(port);
    EXPECT_EQ(fdo->BoundMatchKey, &VendorMatchKey);
    InterfacePipes pipes = {};
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_GetVendorPipes(BusDevice(port), &pipes); }), STATUS_SUCCESS);
    // The class code of interface 0. Its interface information must be there even though both
    // pipes are null.
    EXPECT_EQ(pipes.Kind, 0x0Eu);
    EXPECT_EQ(pipes.InPipe, nullptr);
    EXPECT_EQ(pipes.OutPipe, nullptr);
    EXPECT_NE(pipes.InterfaceInformation, nullptr);
    EXPECT_EQ(ListText(Bus(port)->FunctionList), "0:k0, 1:k0");
}

/* Whatever the first interface's setting holds, the start takes the pipes it finds. */
TEST_F(FrameworkFormsTest, TheVendorStartTakesWhateverPipesTheSettingHas)
{
    // Address 0x83 is an IN endpoint of interrupt type. It must still be reported as the IN pipe,
    // and with no OUT endpoint in the setting the other pipe stays null without failing the start.
    Bytes configuration = desc::Config(1)
                              .Interface(0, 0, 0x02, 0x02, 0x01)
                              .Endpoint(0x83, desc::kInterrupt, 16, 4)
                              .Build();
    usbsim::Port *port = Plug(MakeDevice({configuration}));
    ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started);
    InterfacePipes pipes = {};
    AtPassive([&] { return ORVAUSB_GetVendorPipes(BusDevice(port), &pipes); });
    EXPECT_EQ(pipes.Kind, 0x02u);
    ASSERT_NE(pipes.InPipe, nullptr);
    EXPECT_EQ(pipes.InPipe->EndpointAddress, 0x83);
    EXPECT_EQ(pipes.OutPipe, nullptr);
}

// The status is that of the START_DEVICE request, and the selected number is read from the device
// after it. A device left without a configuration reports 0.
struct ConfigurationCase {
    const char *name;
    std::vector<Bytes> configurations;
    int configurationValue;       /* the registry's Configuration; -1 none */
    std::function<void(usbsim::Port *)> inject;
    NTSTATUS start;
    UCHAR selected;               /* the device's configuration afterwards */
};

// The registry's value is only a preference. A value of 7 on a device with configurations 1 and 2
// matches neither, so the start goes on to 1.
TEST_F(FrameworkFormsTest, TheConfigurationValueIsTriedFirstThenEveryNumber)
{
    auto config = [](uint8_t value) {
        return desc::Config(value).Interface(0, 0, 0xFF, 0, 0).Endpoint(0x81, desc::kBulk, 64).Build();
    };
    // The last argument of Inject is how many selections are refused. One refusal makes the driver
    // move on to configuration 2, while two use up both and leave the device at 0 with the status
    // of the last attempt.
    const ConfigurationCase cases[] = {
        {"without the value, the first", {config(1), config(2)}, -1, nullptr, STATUS_SUCCESS, 1},
        {"the value names the second", {config(1), config(2)}, 2, nullptr, STATUS_SUCCESS, 2},
        {"a value naming nothing, then the first", {config(1), config(2)}, 7, nullptr, STATUS_SUCCESS, 1},
        {"the first refused, then the second", {config(1), config(2)}, -1,
         [](usbsim::Port *p) {
             p->Inject(Match::Urb(URB_FUNCTION_SELECT_CONFIGURATION),
                       Fault::Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_INVALID_PARAMETER), 1);
         },
         STATUS_SUCCESS, 2},
        {"every one refused: the last attempt's status", {config(1), config(2)}, -1,
         [](usbsim::Port *p) {
             p->Inject(Match::Urb(URB_FUNCTION_SELECT_CONFIGURATION),
                       Fault::Fail(STATUS_IO_DEVICE_ERROR, USBD_STATUS_INVALID_PARAMETER), 2);
         },
         STATUS_IO_DEVICE_ERROR, 0},
        {"no configuration to try", {}, -1, nullptr, STATUS_DEVICE_CONFIGURATION_ERROR, 0},
    };
    for (const ConfigurationCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the Configuration value of an earlier case would still apply to the cases
        // that want none.
        values_.clear();
        if (c.configurationValue >= 0)
            values_[u"Configuration"] = (ULONG)c.configurationValue;
        ntm::pnp::ClearIrpLog();
        // The failure is handed to the plug because the selection happens during the start, which
        // is over when Plug returns.
        usbsim::Port *port = Plug(MakeDevice(c.configurations), c.inject);
        NTSTATUS start = STATUS_PENDING;
        // The loop does not stop at the first match, so with several starts of this PDO the last
        // one counts. If there was none, the status stays STATUS_PENDING, which no case expects.
        for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog()) {
            if (r.pdo == port->Pdo() && r.name == "START_DEVICE")
                start = r.status;
        }
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(port->Dev().Configuration(), c.selected);
        Unplug(port);
    }
}

/* ---- The port status and the internal ioctl ---- */

TEST_F(FrameworkFormsTest, ThePortStatusIsATruthValue)
{
    usbsim::Port *port = Plug(MakeDevice({VendorConfiguration()}));
    PDEVICE_OBJECT bus = BusDevice(port);
    ULONG bits = 0;
    // Clears the bits before each query, so that bits left by an earlier answer cannot pass for a
    // new one.
    auto query = [&] {
        bits = 0;
        return (NTSTATUS)AtPassive([&] { return (NTSTATUS)ORVAUSB_GetPortStatus(bus, &bits); });
    };
    // The result is a BOOLEAN widened to fit the helper, not a status. TRUE is 1 and FALSE is 0,
    // the value of STATUS_SUCCESS, so NT_SUCCESS would accept both and the comparison has to be
    // with TRUE or FALSE.
    EXPECT_EQ(query(), TRUE) << "connected";
    EXPECT_NE(bits & USBD_PORT_CONNECTED, 0u);

    port->Inject(Match::Ioctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS), Fault::Fail(STATUS_UNSUCCESSFUL, 0), 1);
    EXPECT_EQ(query(), FALSE) << "the query failed";

    // Starts as TRUE, so the FALSE expected below can only come from the call.
    BOOLEAN atDispatch = TRUE;
    AtPassive([&] {
        ntm::RunAtIrql(DISPATCH_LEVEL, [&] { atDispatch = ORVAUSB_GetPortStatus(bus, &bits); });
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(atDispatch, FALSE) << "not asked above PASSIVE_LEVEL";

    // Comes last because the port stays disconnected from here on.
    usbsim::SurpriseUnplug(port);
    EXPECT_EQ(query(), FALSE) << "no longer connected";
    EXPECT_EQ(bits & USBD_PORT_CONNECTED, 0u);
}

// The sent member says whether the request reached the hub. The refused ones must be answered
// without it.
struct IoctlCase {
    const char *name;
    ULONG code;
    bool removed;
    std::function<void()> inject;
    NTSTATUS status;
    bool sent;
};

// Whatever the outcome, the record's event must be set and its status filled in, even for requests
// refused before they are sent. A caller can therefore wait on the record without first looking at
// the return value.
TEST_F(FrameworkFormsTest, TheInternalIoctlEndsInTheCallersWaitRecord)
{
    usbsim::Port *port = Plug(MakeDevice({VendorConfiguration()}));
    PDEVICE_OBJECT bus = BusDevice(port);
    FdoExtension *fdo = Fdo(port);
    const IoctlCase cases[] = {
        {"the port status", IOCTL_INTERNAL_USB_GET_PORT_STATUS, false, nullptr, STATUS_SUCCESS, true},
        {"a device marked removed", IOCTL_INTERNAL_USB_GET_PORT_STATUS, true, nullptr, STATUS_DEVICE_BUSY, false},
        {"no memory for the request", IOCTL_INTERNAL_USB_GET_PORT_STATUS, false,
         [] { ntm::FailPoolAllocation(1, ntm::MakeTag("Irp ")); }, STATUS_INSUFFICIENT_RESOURCES, false},
        {"another code", IOCTL_INTERNAL_USB_CYCLE_PORT, false, nullptr, STATUS_INVALID_PARAMETER, false},
    };
    for (const IoctlCase &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::ClearLog();
        // The flag is set by hand on a device that is really still there, and it is cleared again
        // after the call so that the next case and the final teardown find a normal device.
        fdo->Removed = c.removed ? TRUE : FALSE;
        if (c.inject)
            c.inject();
        ULONG bits = 0;
        SyncWaitRecord record;
        NTSTATUS returned = AtPassive([&] {
            ORVAUSB_InitSyncWaitRecord(&record, bus);
            return ORVAUSB_SubmitInternalIoctl(bus, c.code, &bits, &record);
        });
        // The request may finish after the call returns, and the record lives on this stack frame.
        // Letting everything finish first makes the checks valid and keeps a late completion from
        // writing to a record that is gone.
        ntm::RunUntilIdle();
        ntm::ClearPoolFailures();
        fdo->Removed = FALSE;
        EXPECT_EQ(KeReadStateEvent(&record.Event), 1) << "the record's event is set";
        EXPECT_EQ(record.IoStatus.Status, c.status);
        // For a request that was sent the return value may still be pending, so only the record is
        // compared. A refusal must give the same status in both places.
        if (!c.sent) {
            EXPECT_EQ(returned, c.status);
        }
        bool sent = false;
        for (const usbsim::LogEntry &e : port->Log())
            sent = sent || e.kind == usbsim::EntryKind::Ioctl;
        EXPECT_EQ(sent, c.sent);
    }
}

/* ---- Stall recovery ---- */

/* A device-descriptor read of the stack. */
struct DescriptorUrb {
    // The URB points into the buffer beside it. The object must stay where it was built until the
    // request is finished, since a copy would still point to the first one's buffer.
    URB urb = {};
    UCHAR buffer[18] = {};
    DescriptorUrb()
    {
        UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, sizeof buffer, nullptr);
    }
};

/* The stalled request's caller hears through its record after the recovery, which its I/O
 * reference keeps the removal waiting for. */
TEST_F(FrameworkFormsTest, StallRecoveryFinishesTheRecordAndHoldsTheRemoval)
{
    // The hub holds the request that clears the stall, which stops the recovery halfway. In that
    // state the test checks that the caller has not been told yet and that a removal waits.
    usbsim::Port *port = Plug(MakeDevice({VendorConfiguration()}));
    PDEVICE_OBJECT bus = BusDevice(port);
    usbsim::ClearLog();
    port->Inject(Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), Fault::Stall(), 1);
    // Only the clear request is held. The read itself completes at once with the stall, and that
    // is what sets off the recovery.
    port->SetCompletion(Match::Urb(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT), usbsim::Completion::Held, 1);
    // Both objects are used after the call has returned pending, so they stay in the test's scope
    // until the recovery is over.
    DescriptorUrb read;
    SyncWaitRecord record;
    NTSTATUS returned = AtPassive([&] {
        ORVAUSB_InitSyncWaitRecord(&record, bus);
        return ORVAUSB_CallUSBD_UnStall_Async_Timed(bus, &read.urb, &record, 0);
    });
    EXPECT_EQ(returned, STATUS_PENDING);
    ASSERT_TRUE(ntm::RunUntil([&] { return port->HeldCount() == 1; }, ntm::kSecond));
    EXPECT_EQ(KeReadStateEvent(&record.Event), 0) << "not before the recovery";

    bool removed = false;
    PDEVICE_OBJECT pdo = port->Pdo();
    // The removal is expected to block, so it gets a thread of its own. Called from here it would
    // wait for a release that this thread could no longer make.
    ntm::StartThread("removal", [&] {
        EXPECT_EQ(ntm::pnp::RequestDeviceRemoval(pdo), STATUS_SUCCESS);
        removed = true;
    });
    // Gives the removal two seconds in which it could wrongly finish. The device name must still
    // lead to the same object after that.
    ntm::AdvanceTime(2 * ntm::kSecond);
    EXPECT_FALSE(removed);
    EXPECT_EQ(ntm::LookupDevice(u"\\Device\\qm71b000"), bus) << "deleted under its recovery";

    port->ReleaseHeld();
    ASSERT_TRUE(ntm::RunUntil([&] { return removed; }, 5 * ntm::kSecond));
    EXPECT_EQ(KeReadStateEvent(&record.Event), 1);
    // The clear request succeeds, but the record must carry the failure of the read that stalled.
    // A successful recovery does not turn that read into a success.
    EXPECT_EQ(record.IoStatus.Status, STATUS_UNSUCCESSFUL) << "the request's own status";
    std::vector<usbsim::LogEntry> clears = Urbs(port, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT);
    ASSERT_EQ(clears.size(), 1u);
    // 0x80 is endpoint 0 with the IN bit set, the default pipe on which the descriptor read
    // stalled.
    EXPECT_EQ(clears[0].endpoint, 0x80);
    EXPECT_EQ(ntm::LookupDevice(u"\\Device\\qm71b000"), nullptr);
}

/* ---- Trace records of children's requests ---- */

TEST_F(FrameworkFormsTest, ChildTraceRecordsFillTheRingAndWrapAt256)
{
    usbsim::Port *port = Plug(MakeDevice({VendorConfiguration()}));
    PDEVICE_OBJECT bus = BusDevice(port);
    FdoExtension *fdo = Fdo(port);
    // This request is never sent to a driver. It only serves as something to record, and the test
    // frees it itself.
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    // Read instead of assumed to be 0, because starting the device may already have written
    // records.
    const ULONG start = fdo->TraceNext;
    // The bound is inclusive, which makes 257 records with the labels 0x1000 to 0x1100. From a
    // start of 5 they fill 5 to 255 and then 0 to 4, and the last one lands on 5 again, leaving
    // the next index at 6.
    for (ULONG label = 0; label <= POWER_TRACE_ENTRIES; label++)
        ORVAUSB_TraceChildIrp(fdo, irp, bus, 0x1000 + label);
    ORVAUSB_TraceChildIrp(fdo, nullptr, bus, 0x2000);
    EXPECT_EQ(fdo->TraceNext, (start + POWER_TRACE_ENTRIES + 1) % POWER_TRACE_ENTRIES) << "a null request writes nothing";
    const PowerTraceRecord &last = fdo->TraceBlock->Records[start];
    EXPECT_EQ(last.Label, 0x1000u + POWER_TRACE_ENTRIES) << "the 257th record overwrote the first";
    EXPECT_EQ(last.Kind, (ULONG)TraceIrpKind);
    EXPECT_EQ(last.EventCode, (ULONG)TRACE_CHILD_IRP_EVENT_CODE);
    EXPECT_EQ(last.Value, (ULONGLONG)(ULONG_PTR)bus);
    EXPECT_EQ(last.Object, irp);
    // The ring keeps a copy of the request's fixed part beside the record. The comparison works
    // because nothing changes the request between its last trace and this line.
    EXPECT_EQ(memcmp(&fdo->TraceBlock->Irps[start], irp, sizeof(IRP)), 0);
    IoFreeIrp(irp);

    // A zeroed extension of its own, so that creating and freeing a ring here does not touch the
    // one the running device uses.
    FdoExtension ring = {};
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_InitTraceRing(&ring); }), STATUS_SUCCESS);
    ASSERT_NE(ring.TraceBlock, nullptr);
    EXPECT_EQ(ring.TraceNext, 0u);
    EXPECT_EQ(ring.TraceBlock->Records[POWER_TRACE_ENTRIES - 1].Kind, 0u) << "every record empty";
    ORVAUSB_FreeTraceRing(&ring);
    // The earlier block has been freed by now. After the failed allocation the pointer must be
    // null, so that no one takes the old block for a live one.
    ntm::FailPoolAllocation(1, FRAMEWORK_TRACE_TAG);
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_InitTraceRing(&ring); }), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ring.TraceBlock, nullptr);
}

}  // namespace
}  // namespace bustest
