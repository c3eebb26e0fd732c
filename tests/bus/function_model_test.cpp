/* The function model of a bus device's selected configuration: the grouping rules as a table of
 * descriptor sets and the lists they give, the MCPC records and initial modes, the child
 * configuration descriptors byte for byte, and failed allocations at every step. */
#include "bus_fixture.h"
#include "descriptor_pieces.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace bustest {
namespace {

using FunctionModelTest = BusTest;

// Looks the arbitration up through the interface node rather than the function list, so it works
// for an MCPC interface that has no record. The cast is unchecked: pass the number of an MCPC
// interface. A number with no node gives null.
McpcArbitration *ArbitrationAt(PDEVICE_OBJECT bus, ULONG number)
{
    InterfaceNode *node = ORVACDCBUS_FindInterfaceNode(bus, nullptr, number);
    return node != nullptr ? static_cast<McpcArbitration *>(node->Auxiliary) : nullptr;
}

// Counts a record and everything below it, by recursion. A record with two childless children
// gives 1 + 1 + 1 = 3, and a record without children gives 1.
ULONG CountRecords(const FunctionRecord *f)
{
    ULONG n = 1;
    const FunctionRecord *first = f->FirstChild;
    // Siblings form a ring with no null at its end, so the walk stops when the next one is the
    // first child again. Testing RingNext for null alone would loop forever.
    for (const FunctionRecord *m = first; m != nullptr; m = m->RingNext != first ? m->RingNext : nullptr)
        n += CountRecords(m);
    return n;
}

/* ---- The table ---- */

struct ModelCase {
    const char *name;
    Bytes configuration;
    // Registry-style settings for this case alone; the test adds TestMode to them before plugging
    // the device in.
    std::map<std::u16string, ULONG> values;
    // In these texts a plus joins the interfaces of one function, and an exclamation mark follows
    // a disabled record. M0.2 is entry 2 of the link-0 list, M1.5 entry 5 of the link-1 list.
    const char *list;                                /* ListText; "none" when no list is built */
    // May be empty, for cases where the list text says enough. An ASSERT inside it returns from
    // the check alone, so the test still goes on to unplug the device.
    std::function<void(PDEVICE_OBJECT, BusExtension *)> check;
};

std::vector<ModelCase> Cases()
{
    std::vector<ModelCase> cases;
    // The set is built at the call, so a case must be complete before it is added. The arguments
    // are in another order than the members of ModelCase: values come last here because few cases
    // need them.
    auto add = [&](const char *name, desc::Config c, const char *list,
                   std::function<void(PDEVICE_OBJECT, BusExtension *)> check = nullptr,
                   std::map<std::u16string, ULONG> values = {}) {
        cases.push_back({name, c.Build(), values, list, check});
    };
    {
        desc::Config c(1);
        c.Iad(0, 3, 0x0E, 0x03, 0x00);
        c.Interface(0, 0, 0x0E, 1, 0).Interface(1, 0, 0x0E, 2, 0).Interface(2, 0, 0x0E, 2, 0);
        Vendor(c, 3);
        add("an association of three interfaces", c, "0+1+2:k0, 3:k0", [](PDEVICE_OBJECT, BusExtension *bus) {
            FunctionRecord *f = FunctionAt(bus, 0);
            EXPECT_NE(f->Iad, nullptr);
            // The first interface has subclass 1 and the association 3, so 3 shows which of the
            // two descriptors supplied the code.
            EXPECT_EQ(f->SubClass, 3) << "the association's function codes";
        });
    }
    {
        desc::Config c(1);
        // First interface plus count is 250 + 6 = 256, one more than a byte holds. The expected
        // list keeps 250 and 251 apart, as if there were no association.
        c.Iad(250, 6, 0x0E, 0x03, 0x00);
        Vendor(c, 250);
        Vendor(c, 251);
        add("an association reaching past interface 255", c, "250:k0, 251:k0");
    }
    {
        desc::Config c(1);
        // Written as raw bytes to get a length of 7: the standard descriptor has 8 bytes, the last
        // being the string index. It groups nothing, although its first six fields name interfaces
        // 0 and 1.
        c.Raw({7, desc::kInterfaceAssociation, 0, 2, 0x0E, 3, 0});
        Vendor(c, 0);
        Vendor(c, 1);
        add("an association of 7 bytes", c, "0:k0, 1:k0");
    }
    {
        desc::Config c(1);
        c.Iad(0, 0, 0x0E, 0x03, 0x00);
        Vendor(c, 0);
        Vendor(c, 1);
        add("an association of no interfaces", c, "0:k0, 1:k0");
    }
    {
        desc::Config c(1);
        // String 7 here against 3 on the interface, and communication codes against vendor ones,
        // make each replacement visible. The list still expects k0, so the association's class
        // does not change the function's kind.
        c.Iad(0, 2, kComm, kAcm, 0x01, 7);
        c.Interface(0, 0, kVendor, 0, 0, 3).Interface(1, 0, kVendor, 0, 0);
        // With codes and string all 0 the association still groups 2 and 3, but the function keeps
        // the first interface's values: class kVendor, subclass 5, string 4.
        c.Iad(2, 2, 0, 0, 0, 0);
        c.Interface(2, 0, kVendor, 5, 6, 4).Interface(3, 0, kVendor, 0, 0);
        add("an association's codes and string replace the interface's, unless they are 0", c, "0+1:k0, 2+3:k0",
            [](PDEVICE_OBJECT, BusExtension *bus) {
                FunctionRecord *f = FunctionAt(bus, 0);
                EXPECT_EQ(f->Class, kComm);
                EXPECT_EQ(f->SubClass, kAcm);
                EXPECT_EQ(f->Protocol, 0x01);
                EXPECT_EQ(f->StringIndex, 7);
                FunctionRecord *g = FunctionAt(bus, 2);
                EXPECT_EQ(g->Class, kVendor);
                EXPECT_EQ(g->SubClass, 5);
                EXPECT_EQ(g->StringIndex, 4);
            });
    }
    {
        desc::Config c(1);
        Acm(c, 0, {1});
        Data(c, 1);
        add("a CDC ACM pair", c, "0+1:k1");
    }
    {
        desc::Config c(1);
        // The Union points at interface 1, which is itself a communication interface and not a
        // data interface, so neither absorbs the other and both stay functions.
        Acm(c, 0, {1});
        Acm(c, 1, {});
        add("a Union naming a communication interface", c, "0:k1, 1:k1");
    }
    {
        desc::Config c(1);
        // Three bytes are the length, the type and the subtype, so the descriptor ends before any
        // interface number. Nothing may be read from the bytes after it, and interface 1 stays
        // alone.
        c.Interface(0, 0, kComm, kAcm, 1).Raw({3, desc::kCsInterface, 0x06});
        Data(c, 1);
        add("a Union of three bytes", c, "0:k1, 1:k0");
    }
    {
        desc::Config c(1);
        // The Union names both other interfaces, but without an endpoint no grouping follows.
        // Interface 1 has an empty Union of its own, so data interface 2 is left as a function
        // too.
        c.Interface(0, 0, kComm, kWhcm, 0).ClassSpecific(desc::kCsInterface, Union(1, {2}));
        Acm(c, 1, {});
        Data(c, 2);
        /* Without EnableWHCM the identity step disables it. */
        add("a WHCM interface without endpoints", c, "0!:k1, 1:k1, 2:k0");
    }
    {
        desc::Config c(1);
        // The same descriptors as in the case before, plus one interrupt endpoint: that alone
        // turns three functions into one.
        c.Interface(0, 0, kComm, kWhcm, 0)
            .ClassSpecific(desc::kCsInterface, Union(1, {2}))
            .Endpoint(0x81, desc::kInterrupt, 8, 8);
        Acm(c, 1, {});
        Data(c, 2);
        add("a WHCM interface with an endpoint", c, "0+1+2:k1");
    }
    {
        desc::Config c(1);
        // The listed interfaces do not follow the control interface directly, which shows that
        // grouping goes by the header's numbers and not by adjacency.
        c.Interface(0, 0, kAudio, kAudioControl, 0).ClassSpecific(desc::kCsInterface, AudioHeader(2, {3, 4}));
        Vendor(c, 1);
        Vendor(c, 2);
        c.Interface(3, 0, kAudio, kAudioStreaming, 0).Interface(4, 0, kAudio, kAudioStreaming, 0);
        add("an audio control listing interfaces 3 and 4", c, "0+3+4:k2, 1:k0, 2:k0");
    }
    {
        desc::Config c(1);
        // The count says 5 but the descriptor holds two numbers. The descriptor's length must
        // bound the walk, or the next descriptor's bytes would be taken as interface numbers.
        c.Interface(0, 0, kAudio, kAudioControl, 0).ClassSpecific(desc::kCsInterface, AudioHeader(5, {1, 2}));
        c.Interface(1, 0, kAudio, kAudioStreaming, 0).Interface(2, 0, kAudio, kAudioStreaming, 0);
        Vendor(c, 3);
        add("an audio header counting more interfaces than it lists", c, "0+1+2:k2, 3:k0");
    }
    {
        desc::Config c(1);
        // The association covers 0 and 1 while the header lists 2. Interface 2 stays outside, so
        // the header is not used to extend an associated function.
        c.Iad(0, 2, kAudio, kAudioControl, 0);
        c.Interface(0, 0, kAudio, kAudioControl, 0).ClassSpecific(desc::kCsInterface, AudioHeader(1, {2}));
        c.Interface(1, 0, kAudio, kAudioStreaming, 0).Interface(2, 0, kAudio, kAudioStreaming, 0);
        add("an audio control with an association keeps the association's grouping", c, "0+1:k2, 2:k0");
    }
    {
        desc::Config c(1);
        // An audio control header has its interface count at offset 7, and seven bytes end at
        // offset 6. There is no count to read, so nothing is grouped.
        c.Interface(0, 0, kAudio, kAudioControl, 0).Raw({7, desc::kCsInterface, 0x01, 0, 1, 0x20, 0});
        c.Interface(1, 0, kAudio, kAudioStreaming, 0);
        add("an audio header of 7 bytes", c, "0:k2, 1:k0");
    }
    {
        desc::Config c(1);
        // Each entry becomes a function with its own record of data interface 1. The first entry's
        // function is enabled and the other two are disabled, in line with a single current mode
        // of 1.
        Mcpc(c, 0, {1}, Link0({1, 2, 3}));
        Data(c, 1);
        add("an MCPC interface with three link-0 entries", c, "0M0.1*+1!:k1, 0M0.2!+1!:k1, 0M0.3!+1!:k1",
            [](PDEVICE_OBJECT device, BusExtension *bus) {
                McpcArbitration *a = ArbitrationAt(device, 0);
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->Link0Count, 3);
                EXPECT_EQ(a->Link1Count, 0);
                EXPECT_EQ(a->InitialMode, 1);
                EXPECT_EQ(a->CurrentMode, 1);
                EXPECT_EQ(a->Initialised, 1);
                EXPECT_EQ(a->PerFunctionMode, 0);
                // The owner is the very record on the bus's list, not a copy, so it is valid no
                // longer than that list.
                EXPECT_EQ(a->Owner, FunctionAt(bus, 0));
                EXPECT_EQ(a->Interface, ORVACDCBUS_FindInterfaceNode(device, nullptr, 0));
            });
    }
    {
        desc::Config c(1);
        Mcpc(c, 0, {1}, Link0({1, 2, 3}));
        Data(c, 1);
        add("each entry its own function", c, "0M0.1*+1!:k1, 0M0.2+1!:k1, 0M0.3+1!:k1",
            [](PDEVICE_OBJECT device, BusExtension *) {
                McpcArbitration *a = ArbitrationAt(device, 0);
                ASSERT_NE(a, nullptr);
                // With a function per mode nothing is arbitrated: there is no current mode and no
                // owner, and the records of all three entries are enabled.
                EXPECT_EQ(a->CurrentMode, MCPC_NO_MODE);
                EXPECT_EQ(a->PerFunctionMode, 1);
                EXPECT_EQ(a->PerFunctionModeAtGrouping, 1);
                EXPECT_EQ(a->Owner, nullptr);
            },
            {{u"EnableChildPerTAMode", 1}});
    }
    {
        desc::Config c(1);
        // Link-0 entries come before link-1 entries in the list, and the first of them all is the
        // enabled one.
        Mcpc(c, 0, {}, Link0({1, 2}), Link1({5}));
        add("link-0 and link-1 entries", c, "0M0.1*:k1, 0M0.2!:k1, 0M1.5!:k1");
    }
    {
        desc::Config c(1);
        Mcpc(c, 0, {}, Link0({}), Link1({7, 8}));
        add("an empty link-0 list: the interface's record takes the first link-1 entry", c, "0M1.7*:k1, 0M1.8!:k1",
            [](PDEVICE_OBJECT device, BusExtension *bus) {
                McpcArbitration *a = ArbitrationAt(device, 0);
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->InitialMode, 7);
                EXPECT_EQ(a->Owner, FunctionAt(bus, 0)) << "a record of the list";
            });
    }
    {
        desc::Config c(1);
        // No list descriptor at all, unlike the empty link-0 list above. The arbitration exists
        // all the same, with no mode and no owner; the vendor interface gives the bus one function
        // to list.
        Mcpc(c, 0, {}, Bytes());
        Vendor(c, 1);
        add("no entries: the MCPC interface has no record", c, "1:k0", [](PDEVICE_OBJECT device, BusExtension *) {
            McpcArbitration *a = ArbitrationAt(device, 0);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->InitialMode, MCPC_NO_MODE);
            EXPECT_EQ(a->Initialised, 0);
            EXPECT_EQ(a->Owner, nullptr);
        });
    }
    {
        desc::Config c(1);
        // The single byte follows the length and type bytes, which makes three in all. The entry
        // count must come out as 0 rather than go below it.
        Mcpc(c, 0, {}, Bytes{0x11});
        Vendor(c, 1);
        add("a list descriptor of three bytes has no entries", c, "1:k0", [](PDEVICE_OBJECT device, BusExtension *) {
            McpcArbitration *a = ArbitrationAt(device, 0);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->Link0Count, 0);
        });
    }
    {
        desc::Config c(1);
        // The entry 0xFF still gets a record, but it is no usable mode. The second entry, 2, is
        // not tried in its place: the initial mode stays MCPC_NO_MODE and both records are
        // disabled.
        Mcpc(c, 0, {}, Link0({0xFF, 2}));
        add("a first entry that is no mode: the records are disabled", c, "0M0.255*!:k1, 0M0.2!:k1",
            [](PDEVICE_OBJECT device, BusExtension *) {
                McpcArbitration *a = ArbitrationAt(device, 0);
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->InitialMode, MCPC_NO_MODE);
                EXPECT_EQ(a->Initialised, 0);
            });
    }
    {
        desc::Config c(1);
        Mcpc(c, 0, {}, Link0({4, 6}));
        // Mode 4 is already taken by interface 0, so this one starts in 9. The star in the list
        // stays on entry 4, so it does not mark the initial mode.
        Mcpc(c, 1, {}, Link0({4, 9}));
        add("a first entry taken by an earlier MCPC interface: the second", c,
            "0M0.4*:k1, 0M0.6!:k1, 1M0.4*:k1, 1M0.9!:k1", [](PDEVICE_OBJECT device, BusExtension *) {
                EXPECT_EQ(ArbitrationAt(device, 0)->InitialMode, 4);
                EXPECT_EQ(ArbitrationAt(device, 1)->InitialMode, 9);
                EXPECT_EQ(ArbitrationAt(device, 1)->CurrentMode, 9);
            });
    }
    {
        desc::Config c(1);
        Mcpc(c, 0, {}, Link0({}), Link1({3, 7}));
        Mcpc(c, 1, {}, Link0({}), Link1({3, 8}));
        add("taken from the link-1 lists: the second link-1 entry", c, "0M1.3*:k1, 0M1.7!:k1, 1M1.3*:k1, 1M1.8!:k1",
            [](PDEVICE_OBJECT device, BusExtension *) { EXPECT_EQ(ArbitrationAt(device, 1)->InitialMode, 8); });
    }
    {
        desc::Config c(1);
        Mcpc(c, 0, {}, Link0({4}));
        // Mode 4 is taken and the link-0 list has no second entry. The link-1 entry 5 is not used
        // instead, so both interfaces start in mode 4.
        Mcpc(c, 1, {}, Link0({4}), Link1({5}));
        add("taken, with no second entry in a list: the candidate stays", c, "0M0.4*:k1, 1M0.4*:k1, 1M1.5!:k1",
            [](PDEVICE_OBJECT device, BusExtension *) { EXPECT_EQ(ArbitrationAt(device, 1)->InitialMode, 4); });
    }
    {
        desc::Config c(1);
        // Interface 5 does not exist, and that drops the MCPC interface from the list altogether
        // instead of leaving it there without data.
        Mcpc(c, 0, {5}, Link0({1}));
        Vendor(c, 1);
        add("a Union naming a missing interface: no record for the MCPC interface", c, "1:k0");
    }
    {
        desc::Config c(1);
        // The data interface is described first here. It ends up both inside the MCPC function
        // and, disabled, as a function of its own listed after it.
        Data(c, 0);
        Mcpc(c, 1, {0}, Link0({5}));
        add("a data interface before its MCPC interface", c, "1M0.5*+0:k1, 0!:k0");
    }
    {
        desc::Config c(1);
        Mcpc(c, 0, {2}, Link0({5}));
        Vendor(c, 1);
        Data(c, 2);
        add("a data interface after an unrelated one", c, "0M0.5*+2!:k1, 1:k0");
    }
    {
        desc::Config c(1);
        // The same layout as an ordinary MCPC pair apart from the interface class: the kind
        // becomes k0, and the data interface also stays on the list as a disabled function.
        Mcpc(c, 0, {1}, Link0({5}), Bytes(), kVendor);
        Data(c, 1);
        add("an MCPC interface of another class: its data records stay functions", c, "0M0.5*:k0, 1!:k0");
    }
    {
        desc::Config c(1);
        Vendor(c, 0);
        Vendor(c, 1);
        c.Iad(2, 2, kVendor, 0, 0);
        // Alternate settings of an interface do not add to the list text: four interface
        // descriptors give 2+3, not 2+2+3+3.
        c.Interface(2, 0, kVendor, 0, 0).Interface(2, 1, kVendor, 0, 0).Endpoint(0x83, desc::kBulk, 512);
        c.Interface(3, 0, kVendor, 0, 0).Interface(3, 1, kVendor, 0, 0).Endpoint(0x04, desc::kBulk, 512);
        add("a function of two interfaces with two settings each", c, "0:k0, 1:k0, 2+3:k0");
    }
    return cases;
}

/* Writes the table's descriptor sets as the seeds of the function-model fuzz target, when asked
 * (QM71_WRITE_BUS_SEEDS names the folder): a flags byte, the configuration count, the set. */
void WriteSeeds(const std::vector<ModelCase> &cases)
{
    // Unset in an ordinary run, which then writes nothing. The folder must already exist, as
    // opening a file does not create it and a failed open is not reported.
    const char *folder = getenv("QM71_WRITE_BUS_SEEDS");
    if (folder == nullptr)
        return;
    for (size_t i = 0; i < cases.size(); i++) {
        char name[48];
        // Files are numbered by position in the table, so a case inserted in the middle renumbers
        // the seeds after it.
        snprintf(name, sizeof name, "/function-model-%02zu", i);
        std::ofstream out(std::string(folder) + name, std::ios::binary);
        // Looks at whether the setting is present, not at its value.
        const uint8_t flags = cases[i].values.count(u"EnableChildPerTAMode") ? 1 : 0;
        out.put((char)flags).put(1);
        out.write(reinterpret_cast<const char *>(cases[i].configuration.data()), cases[i].configuration.size());
    }
}

TEST_F(FunctionModelTest, TheGroupingRulesGiveTheseFunctions)
{
    const std::vector<ModelCase> cases = Cases();
    WriteSeeds(cases);
    for (const ModelCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the settings left by the case before. TestMode has to be added after this
        // assignment, or the copy would erase it, and both must be in place before the device is
        // plugged in.
        values_ = c.values;
        values_[u"TestMode"] = 1;
        usbsim::Port *port = Plug(MakeDevice({c.configuration}));
        BusExtension *bus = Bus(port);
        ASSERT_NE(bus, nullptr);
        EXPECT_EQ(ListText(bus->FunctionList), c.list);
        if (c.check)
            c.check(BusDevice(port), bus);
        // Each case gets a fresh device and bus, so taken modes and owners cannot carry over to
        // the next one.
        Unplug(port);
    }
}

/* ---- Child configurations ---- */

struct ChildCase {
    const char *name;
    desc::Config configuration;
    ULONG function;                  /* the function's first interface */
    // Needed because the entries of an MCPC interface give several functions with the same first
    // interface: 0 is the first of them, 1 the second.
    ULONG nth;                       /* among the functions of that interface */
    desc::Config expected;
};

std::vector<ChildCase> ChildCases()
{
    std::vector<ChildCase> cases;
    {
        desc::Config c(1);
        // A descriptor ahead of the first interface belongs to no function. The expected set
        // repeats it, so this part is copied into the child's configuration.
        c.Raw({3, 0x09, 0x00});
        c.Iad(0, 2, kComm, kAcm, 1);
        Acm(c, 0, {1});
        // Placed between the blocks of interfaces 0 and 1 and naming an interface that is not
        // there. The child must leave it out along with the association that did the grouping.
        c.Iad(5, 1, kVendor, 0, 0);
        Data(c, 1);
        Vendor(c, 2);
        desc::Config e(1);
        e.Raw({3, 0x09, 0x00});
        Acm(e, 0, {1});
        Data(e, 1);
        cases.push_back({"the header, the blocks, and no association in either", c, 0, 0, e});
    }
    {
        desc::Config c(1);
        Vendor(c, 0);
        c.Iad(1, 2, kVendor, 0, 0);
        c.Interface(1, 0, kVendor, 0, 0).Interface(1, 1, kVendor, 0, 0).Endpoint(0x83, desc::kBulk, 512);
        c.Interface(2, 0, kVendor, 0, 0).Interface(2, 1, kVendor, 0, 0).Endpoint(0x04, desc::kBulk, 512);
        desc::Config e(1);
        // Both settings of each interface are kept, and the interfaces keep the numbers 1 and 2
        // instead of being renumbered from 0.
        e.Interface(1, 0, kVendor, 0, 0).Interface(1, 1, kVendor, 0, 0).Endpoint(0x83, desc::kBulk, 512);
        e.Interface(2, 0, kVendor, 0, 0).Interface(2, 1, kVendor, 0, 0).Endpoint(0x04, desc::kBulk, 512);
        cases.push_back({"two interfaces of two settings each", c, 1, 0, e});
    }
    {
        desc::Config c(1);
        Mcpc(c, 0, {1}, Link0({1, 2}));
        Data(c, 1);
        desc::Config e(1);
        // The child of the second entry still holds the list of both entries: an interface's block
        // is copied whole, not cut down to the entry the function stands for.
        Mcpc(e, 0, {1}, Link0({1, 2}));
        Data(e, 1);
        cases.push_back({"an MCPC entry's function", c, 0, 1, e});
    }
    {
        desc::Config c(1);
        Vendor(c, 0);
        desc::Config e(1);
        Vendor(e, 0);
        cases.push_back({"a configuration of one interface", c, 0, 0, e});
    }
    return cases;
}

TEST_F(FunctionModelTest, AChildConfigurationHoldsItsFunctionsBlocksAlone)
{
    for (const ChildCase &c : ChildCases()) {
        SCOPED_TRACE(c.name);
        values_[u"TestMode"] = 1;
        usbsim::Port *port = Plug(MakeDevice({c.configuration.Build()}));
        BusExtension *bus = Bus(port);
        ASSERT_NE(bus, nullptr);
        FunctionRecord *function = FunctionAt(bus, c.function, c.nth);
        ASSERT_NE(function, nullptr) << ListText(bus->FunctionList);
        // A value the builder is not expected to return, so the check below proves that the call
        // wrote the status.
        NTSTATUS status = STATUS_PENDING;
        PUSB_CONFIGURATION_DESCRIPTOR child = ORVACDCBUS_BuildChildConfiguration(&status, function);
        EXPECT_EQ(status, STATUS_SUCCESS);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(BytesOf(child), c.expected.Build());
        // The caller owns the returned descriptor. It is freed before the failing call so that
        // nothing is left over from the first.
        ExFreePool(child);
        // Makes the next allocation with this tag fail. The status still holds success from the
        // first call, so the builder has to overwrite it. The failure is cleared before the
        // unplug.
        ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG);
        EXPECT_EQ(ORVACDCBUS_BuildChildConfiguration(&status, function), nullptr);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        ntm::ClearPoolFailures();
        Unplug(port);
    }
}

/* A function whose child configuration would not fit its 16-bit length or its 8-bit interface
 * count is refused. */
TEST_F(FunctionModelTest, AChildConfigurationBeyondItsCountsIsRefused)
{
    struct OverCase {
        const char *name;
        desc::Config configuration;
        ULONG function;
        // Checked before the build, so that a refusal is known to come from a function of the
        // intended size.
        ULONG records;
    };
    std::vector<OverCase> cases;
    {
        /* The audio header names the MCPC interface 247 times: as many of its entry records,
         * each carrying the interface's 274-byte block. */
        desc::Config c(1);
        // 247 is the most a header can list: 8 bytes plus 247 numbers make 255, the largest
        // descriptor length. The count becomes 1 + 247 = 248 records.
        c.Interface(0, 0, kAudio, kAudioControl, 0).ClassSpecific(desc::kCsInterface, AudioHeader(247, Repeated(1, 247)));
        Mcpc(c, 1, {}, Link0(Repeated(3, 251)), Bytes(), kVendor);
        // These 8 bytes and their 2-byte header decide the case. Blocks of 274 bytes give 247 *
        // 274 = 67,678. With 264 bytes each they would give 65,208, and the 273 bytes before them
        // would bring that to 65,481, which still fits.
        c.ClassSpecific(desc::kCsInterface, Bytes(8, 0x30));
        cases.push_back({"more than 0xFFFF bytes", c, 0, 248});
    }
    {
        /* A WHCM function takes a CDC function of 251 data records and 251 more. */
        desc::Config c(1);
        Mcpc(c, 0, {3}, Link0(Repeated(3, 251)), Bytes(), kVendor);
        // A Union of 251 data interfaces is also full: 4 + 251 = 255 bytes. One such descriptor
        // cannot pass 255 records by itself, so the WHCM function adds a second set to the CDC
        // function's.
        c.Interface(1, 0, kComm, kAcm, 1).ClassSpecific(desc::kCsInterface, Union(1, Repeated(3, 251)));
        c.Interface(2, 0, kComm, kWhcm, 0)
            .ClassSpecific(desc::kCsInterface, Union(1, Repeated(3, 251)))
            .Endpoint(0x83, desc::kInterrupt, 8, 8);
        Data(c, 3, 0);
        Data(c, 3, 1);
        // The WHCM record, the CDC record with its 251, and 251 more: 1 + 252 + 251 = 504.
        cases.push_back({"more than 255 interfaces", c, 2, 504});
    }
    for (const OverCase &c : cases) {
        SCOPED_TRACE(c.name);
        values_[u"TestMode"] = 1;
        usbsim::Port *port = Plug(MakeDevice({c.configuration.Build()}));
        BusExtension *bus = Bus(port);
        ASSERT_NE(bus, nullptr);
        FunctionRecord *function = FunctionAt(bus, c.function);
        ASSERT_NE(function, nullptr);
        EXPECT_EQ(CountRecords(function), c.records);
        NTSTATUS status = STATUS_PENDING;
        EXPECT_EQ(ORVACDCBUS_BuildChildConfiguration(&status, function), nullptr);
        // Differs from the status of a failed allocation, so the two refusals can be told apart.
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        Unplug(port);
    }
}

/* ---- Failed allocations ---- */

TEST_F(FunctionModelTest, AFailedAllocationAnywhereInTheBuildLeavesNothing)
{
    // One configuration with an association, a CDC pair, an MCPC interface with both lists and an
    // audio function, so that the failing allocation falls in different grouping steps.
    desc::Config c(1);
    c.Iad(0, 2, kComm, kAcm, 1);
    Acm(c, 0, {1});
    Data(c, 1);
    Mcpc(c, 2, {3}, Link0({1, 2}), Link1({4}));
    Data(c, 3, 0);
    Data(c, 3, 1);
    c.Interface(4, 0, kAudio, kAudioControl, 0).ClassSpecific(desc::kCsInterface, AudioHeader(1, {5}));
    c.Interface(5, 0, kAudio, kAudioStreaming, 0);
    values_[u"TestMode"] = 1;   /* no children on the records this test frees */
    usbsim::Port *port = Plug(MakeDevice({c.Build()}));
    BusExtension *bus = Bus(port);
    ASSERT_NE(bus, nullptr);
    // Taken before the list is freed; it is the reference for telling a full build from a partial
    // one.
    const std::string whole = ListText(bus->FunctionList);
    ConfigurationNode *selected = Fdo(port)->Tree->SelectedConfiguration;
    AtPassive([&] {
        ORVACDCBUS_FreeFunctionList(bus->FunctionList);
        // The bus would otherwise keep a pointer to the freed list.
        bus->FunctionList = nullptr;
        // Building creates the arbitrations again, so they must go as well, or the baseline count
        // below would include them.
        ORVACDCBUS_ReleaseMcpcArbitrations(selected);
        return STATUS_SUCCESS;
    });
    const size_t before = ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG);
    int failures = 0, partial = 0;
    bool complete = false;
    // Fails the first allocation, then the second, and so on. Once n exceeds the number of
    // allocations in a build, nothing fails, the list matches the reference and the loop ends. The
    // limit of 200 stops a build that never completes.
    for (int n = 1; n < 200 && !complete; n++) {
        SCOPED_TRACE(n);
        NTSTATUS status = STATUS_PENDING;
        FunctionRecord *root = nullptr;
        AtPassive([&] {
            ntm::FailPoolAllocation(n, FRAMEWORK_POOL_TAG);
            root = ORVACDCBUS_BuildFunctionList(&status, selected);
            // Cleared straight after the build, so that a failure not yet used up cannot hit a
            // later allocation.
            ntm::ClearPoolFailures();
            return status;
        });
        if (root == nullptr) {
            failures++;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        } else {
            complete = ListText(root) == whole;
            // A list that was returned but differs from the reference: some grouping was given up
            // without failing the build.
            partial += complete ? 0 : 1;
        }
        AtPassive([&] {
            // Runs on both paths, with a null root after a failed build. The arbitrations are
            // released each time too, so every round starts from the same state.
            ORVACDCBUS_FreeFunctionList(root);
            ORVACDCBUS_ReleaseMcpcArbitrations(selected);
            return STATUS_SUCCESS;
        });
        // Compared in every round, so a leak is reported with the number of the allocation that
        // failed.
        EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), before) << "pool back where it was";
    }
    // Without this, a loop that ran into its limit would pass unnoticed.
    EXPECT_TRUE(complete);
    EXPECT_GE(failures, 3) << "the root and the interfaces' records";
    EXPECT_GE(partial, 3) << "an MCPC grouping that could not finish leaves the rest of the list";
}

}  // namespace
}  // namespace bustest
