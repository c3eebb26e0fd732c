/* The children's identities: the default handset's three children as the Plug and Play manager
 * records them, the identifier queries answered straight, the template language, the default
 * lists of each kind of function, the scenario settings, the instance identifier's hash forms
 * and the device texts. */
#include "bus_fixture.h"
#include "descriptor_pieces.h"

#include <cstring>

namespace bustest {
namespace {

using ChildIdentityTest = BusTest;
using Ids = std::vector<std::u16string>;

// The spelling the identifiers must use: lower case and in braces. The test that builds its
// descriptors from raw bytes expects them here in the order they are listed, so C2 29 9F CC reads
// c2299fcc, without the byte swap of a little-endian GUID structure.
const char16_t *const kGuidText = u"{c2299fcc-d489-4066-892b-10c341dd98a9}";

/* The generic hardware identifiers of a function, as the default template gives them. */
Ids GenericHardwareIds(const std::u16string &device, const std::u16string &ifc, const std::u16string &codes,
                       const std::u16string &os = u"NT", const std::u16string &rev = u"0100")
{
    const std::u16string base = u"USB\\" + device;
    // The codes are six hex digits, two each for class, subclass and protocol: "020b00" splits
    // into 02, 0b and 00. A shorter string would make substr throw or return too little.
    const std::u16string cls = u"&Class_" + codes.substr(0, 2);
    const std::u16string sub = cls + u"&SubClass_" + codes.substr(2, 2);
    const std::u16string prot = sub + u"&Prot_" + codes.substr(4, 2);
    // The order is part of what is tested, since the lists are compared as vectors: the most
    // specific identifier comes first, and each form with the Os_ suffix stands directly before
    // the same form without it. The revision appears only in the two forms that also name the
    // interface.
    return {base + u"&Rev_" + rev + u"&Mi_" + ifc + u"&Os_" + os, base + u"&Rev_" + rev + u"&Mi_" + ifc,
            base + u"&Mi_" + ifc + u"&Os_" + os, base + u"&Mi_" + ifc, base + prot + u"&Os_" + os, base + prot,
            base + sub + u"&Os_" + os, base + sub, base + cls + u"&Os_" + os, base + cls};
}

// The first list arrives as a copy, so the append leaves the caller's list alone. The order
// matters: the MDLM identifiers passed first must come before the generic ones.
Ids Concat(Ids a, const Ids &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* The multi-string of a list as text per identifier (the final empty one excluded). */
Ids Split(const UNICODE_STRING &list)
{
    Ids out;
    std::u16string current;
    // Length counts bytes, hence the halving. The counted text "A", NUL, "B", NUL, NUL gives the
    // identifiers A and B.
    for (USHORT i = 0; i < list.Length / 2; i++) {
        if (list.Buffer[i] != 0) {
            current.push_back((char16_t)list.Buffer[i]);
            continue;
        }
        // A NUL with nothing collected since the last one is the empty identifier that ends a
        // multi-string; whatever the buffer holds after it is not looked at.
        if (current.empty())
            break;
        out.push_back(current);
        current.clear();
    }
    // Text that runs to the counted length without a NUL still counts as an identifier, so a
    // missing terminator does not hide it from a comparison.
    if (!current.empty())
        out.push_back(current);
    return out;
}

// A child the manager has no node for gives an empty record, so the comparisons that follow fail
// with readable values instead of dereferencing an empty optional.
ntm::pnp::NodeInfo NodeOf(PDEVICE_OBJECT child)
{
    std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(child);
    return node ? *node : ntm::pnp::NodeInfo();
}

/* IRP_MN_QUERY_ID straight to a child (no driver above it), with what a driver above placed. */
NTSTATUS QueryId(PDEVICE_OBJECT child, BUS_QUERY_ID_TYPE type, ULONG_PTR placed, ULONG_PTR *information)
{
    PIRP irp = ntm::BuildIrp(child, IRP_MJ_PNP, IRP_MN_QUERY_ID);
    // The request has not been sent yet, so the stack location the child will read is the next
    // one, not the current one.
    IoGetNextIrpStackLocation(irp)->Parameters.QueryId.IdType = type;
    // A driver above that has answered leaves success and its block in the request before passing
    // it down. Without a placed block the request keeps the status it was built with, which the
    // tests see as STATUS_NOT_SUPPORTED when the child does not handle the type.
    if (placed != 0) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = placed;
    }
    return ntm::SendIrpSync(child, irp, information);
}

// Sends a device text query straight to a child and turns the answer into a string, with "(none)"
// for no answer, so a test can compare text without handling the block. The caller gives up a
// placed block here: the child is expected to free it.
NTSTATUS QueryText(PDEVICE_OBJECT child, DEVICE_TEXT_TYPE type, LCID locale, ULONG_PTR placed, std::u16string *text)
{
    PIRP irp = ntm::BuildIrp(child, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT);
    IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType = type;
    IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceText.LocaleId = locale;
    if (placed != 0) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = placed;
    }
    ULONG_PTR information = 0;
    NTSTATUS status = ntm::SendIrpSync(child, irp, &information);
    *text = information != 0 ? ntm::U16(reinterpret_cast<PCWSTR>(information)) : u"(none)";
    // The child's answer is freed once it has been copied to text. A block that is still the
    // placed one is left in the pool, so that the caller's count of blocks with the placed tag
    // shows the child did not free it.
    if (information != 0 && information != placed)
        ExFreePool(reinterpret_cast<PVOID>(information));
    return status;
}

/* A block a driver above placed in the request (its tag shows whether it was freed). */
constexpr ULONG kPlacedTag = 'lpQT';
ULONG_PTR PlacedAnswer()
{
    // Eight bytes hold four 16-bit characters, Z and three NULs, so the block is well formed both
    // as a single string and as a multi-string. It belongs to whoever completes the request; a
    // test that gets it back has to free it.
    auto *p = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, 8, kPlacedTag));
    p[0] = L'Z';
    p[1] = p[2] = p[3] = 0;
    return reinterpret_cast<ULONG_PTR>(p);
}

/* ---- The default handset ---- */

/* Three children, one per function, each identified byte for byte, described from its
 * interface string and located by the product string, bound to the test function driver and
 * started. */
TEST_F(ChildIdentityTest, TheHandsetsThreeChildrenCarryTheirIdentifiersAndTexts)
{
    // The binding has to be in place before the handset is plugged in, because the manager looks
    // for a function driver while it enumerates the children. Without it the service name, the
    // Started state and the stack of two checked below would not come about.
    BindChildFunction();
    usbsim::Port *port = PlugHandset();
    std::vector<PDEVICE_OBJECT> children = Children(port);
    ASSERT_EQ(children.size(), 3u);
    const Ids modemHardware = {
        u"USB\\Vid_4d71&Pid_0701&Rev_0100&Mi_00&Os_NT",
        u"USB\\Vid_4d71&Pid_0701&Rev_0100&Mi_00",
        u"USB\\Vid_4d71&Pid_0701&Mi_00&Os_NT",
        u"USB\\Vid_4d71&Pid_0701&Mi_00",
        u"USB\\Vid_4d71&Pid_0701&Class_02&SubClass_02&Prot_01&Os_NT",
        u"USB\\Vid_4d71&Pid_0701&Class_02&SubClass_02&Prot_01",
        u"USB\\Vid_4d71&Pid_0701&Class_02&SubClass_02&Os_NT",
        u"USB\\Vid_4d71&Pid_0701&Class_02&SubClass_02",
        u"USB\\Vid_4d71&Pid_0701&Class_02&Os_NT",
        u"USB\\Vid_4d71&Pid_0701&Class_02",
    };
    // The list written out by hand anchors the helper: the expectations for the other functions,
    // here and in later tests, are built with it and would be worth little if it formed
    // identifiers wrongly.
    EXPECT_EQ(GenericHardwareIds(u"Vid_4d71&Pid_0701", u"00", u"020201"), modemHardware) << "the helper itself";
    const std::u16string mdlm = std::u16string(u"MDLM_") + kGuidText;
    // One row per child, in the order the bus reports them. The instance identifier is the
    // handset's serial number with the function's first interface number behind it, so 0123456789
    // and interface 2 give 0123456789_02.
    const struct {
        std::u16string deviceId, instanceId, description;
        Ids hardware, compatible;
    } expected[] = {
        {u"USB\\Vid_4d71&Pid_0701&Mi_00", u"0123456789_00", u"QM71 Modem", modemHardware,
         {u"USB\\Class_02&SubClass_02&Prot_01", u"USB\\Class_02&SubClass_02", u"USB\\Class_02"}},
        {u"USB\\Vid_4d71&Pid_0701&Mi_02", u"0123456789_02", u"QM71 OBEX",
         GenericHardwareIds(u"Vid_4d71&Pid_0701", u"02", u"020b00"),
         {u"USB\\Class_02&SubClass_0b&Prot_00", u"USB\\Class_02&SubClass_0b", u"USB\\Class_02"}},
        {u"USB\\Vid_4d71&Pid_0701&Mi_04", u"0123456789_04", u"QM71 Diagnostic Serial",
         Concat({u"USB\\Vid_4d71&Pid_0701&Mi_04&" + mdlm + u"&Os_NT", u"USB\\Vid_4d71&Pid_0701&Mi_04&" + mdlm,
                 u"USB\\Vid_4d71&Pid_0701&" + mdlm + u"&Os_NT", u"USB\\Vid_4d71&Pid_0701&" + mdlm},
                GenericHardwareIds(u"Vid_4d71&Pid_0701", u"04", u"020a00")),
         {u"USB\\Class_02&SubClass_0a&Prot_00&" + mdlm, u"USB\\Class_02&SubClass_0a&" + mdlm,
          u"USB\\Class_02&SubClass_0a&Prot_00", u"USB\\Class_02&SubClass_0a", u"USB\\Class_02"}},
    };
    for (size_t i = 0; i < children.size(); i++) {
        SCOPED_TRACE(ntm::Narrow(expected[i].deviceId));
        ntm::pnp::NodeInfo node = NodeOf(children[i]);
        EXPECT_EQ(node.deviceId, expected[i].deviceId);
        EXPECT_EQ(node.instanceId, expected[i].instanceId);
        EXPECT_EQ(node.hardwareIds, expected[i].hardware);
        EXPECT_EQ(node.compatibleIds, expected[i].compatible);
        EXPECT_EQ(node.description, expected[i].description);
        EXPECT_EQ(node.location, u"QM71 Handset");
        EXPECT_EQ(node.service, "child_function");
        EXPECT_EQ(node.state, ntm::pnp::NodeState::Started);
        // Two devices are the child and the function driver's device attached to it; one would
        // mean that nothing was bound.
        ASSERT_EQ(node.stack.size(), 2u) << "the function driver above the child";
        EXPECT_EQ(FdoOf(children[i])->PnpState, (ULONG)ChildStarted);
        // A request sent to the child may travel on through the whole stack of the bus device, so
        // the child needs one stack location more than that stack.
        EXPECT_EQ(children[i]->StackSize, BusDevice(port)->StackSize + 1);
    }
}

/* Without the descriptor after its MDLM descriptor the diagnostic function's GUID is not
 * trusted: its MDLM identifiers carry none. */
TEST_F(ChildIdentityTest, TheDiagnosticGuidNeedsTheDescriptorAfterIt)
{
    usbsim::HandsetOptions options;
    // Leaves out the descriptor that normally follows the MDLM descriptor, while the GUID itself
    // is still sent.
    options.diag.mdlmDetail = false;
    usbsim::Port *port = PlugHandset(options);
    ntm::pnp::NodeInfo node = NodeOf(ChildAt(port, 4));
    // The list keeps its five entries when the GUID is not used: the MDLM forms stay and merely
    // end at "MDLM_". Asserting the size first also keeps the index below within the list.
    ASSERT_EQ(node.compatibleIds.size(), 5u);
    EXPECT_EQ(node.compatibleIds[0], u"USB\\Class_02&SubClass_0a&Prot_00&MDLM_");
    EXPECT_EQ(node.hardwareIds.at(0), u"USB\\Vid_4d71&Pid_0701&Mi_04&MDLM_&Os_NT");
}

/* A handset whose modem is of the MCPC vendor subclass: its link-1 mode list names the modem's
 * one child by link and mode, and the data interface goes with it. */
TEST_F(ChildIdentityTest, AnMcpcHandsetsModemIsOneChildNamedByItsModeList)
{
    usbsim::HandsetOptions options;
    // Replaces only the modem's options, so the OBEX and diagnostic functions still follow and the
    // total stays at three children.
    options.modem = usbsim::McpcVendorModemOptions();
    usbsim::Port *port = PlugHandset(options);
    std::vector<PDEVICE_OBJECT> children = Children(port);
    ASSERT_EQ(children.size(), 3u);
    ntm::pnp::NodeInfo modem = NodeOf(children[0]);
    EXPECT_EQ(modem.deviceId, u"USB\\Vid_4d71&Pid_0701&Mi_00&Link_01&Mode_01");
    EXPECT_EQ(modem.instanceId, u"0123456789_00");
    // The link and mode are also part of the compatible identifiers, so a driver can match this
    // modem by mode without knowing the vendor and product.
    EXPECT_EQ(modem.compatibleIds.at(0), u"USB\\Class_02&SubClass_88&Prot_01&Link_01&Mode_01");
    EXPECT_EQ(NodeOf(children[1]).deviceId, u"USB\\Vid_4d71&Pid_0701&Mi_02") << "no child of the data interface";
}

/* ---- The identifier queries ---- */

/* Straight to a child: copies of its lists (the device identifier's counted length holds its
 * NUL, the lists end in two NULs), a placed answer freed, an empty list refused, other types
 * left as they came. */
TEST_F(ChildIdentityTest, AChildAnswersItsIdentifierQueries)
{
    // No function driver is bound in this test, so the queries reach the child with exactly the
    // status and block the test placed in them.
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT obex = ChildAt(port, 2);
    ASSERT_NE(obex, nullptr);
    FunctionRecord *function = FunctionAt(Bus(port), 2);
    // The sizeof already counts one NUL: 27 characters and the NUL are 56 bytes, and the second
    // NUL brings the length to 58. Whoever copies the list by its counted length therefore gets a
    // terminated string.
    EXPECT_EQ(function->DeviceIdList.Length, sizeof(u"USB\\Vid_4d71&Pid_0701&Mi_02") + sizeof(char16_t))
        << "the NUL of its $, and the final NUL";

    const struct {
        BUS_QUERY_ID_TYPE type;
        const UNICODE_STRING *list;
        bool multi;
    } lists[] = {
        {BusQueryDeviceID, &function->DeviceIdList, false},
        {BusQueryHardwareIDs, &function->HardwareIdList, true},
        {BusQueryCompatibleIDs, &function->CompatibleIdList, true},
    };
    for (const auto &l : lists) {
        SCOPED_TRACE(l.type);
        // The placed block carries a tag of its own, so it does not disturb this count: the
        // difference afterwards is what the child allocated for its answer and still has
        // outstanding.
        const size_t before = ntm::PoolBytesInUse(FRAMEWORK_POOL_TAG);
        ULONG_PTR information = 0;
        ASSERT_EQ(QueryId(obex, l.type, PlacedAnswer(), &information), STATUS_SUCCESS);
        EXPECT_EQ(ntm::PoolBlocksInUse(kPlacedTag), 0u) << "the placed answer is freed";
        EXPECT_EQ(ntm::PoolBytesInUse(FRAMEWORK_POOL_TAG) - before, l.list->Length) << "exactly the counted length";
        auto *copy = reinterpret_cast<PCWSTR>(information);
        const size_t chars = l.list->Length / 2;
        // The comparison covers the NULs too, as the counted length includes them. The two checks
        // after it look at the last characters of the copy itself, since the manager reads the
        // answer by its terminators and gets no length.
        EXPECT_EQ(memcmp(copy, l.list->Buffer, l.list->Length), 0);
        EXPECT_EQ(copy[chars - 1], 0);
        if (l.multi) {
            EXPECT_EQ(copy[chars - 2], 0) << "a multi-string ends in two NULs";
        }
        // The answer belongs to the sender of the query. Freeing it here also keeps the next
        // pass's pool count correct.
        ExFreePool(reinterpret_cast<PVOID>(information));
    }

    ULONG_PTR information = 0;
    ASSERT_EQ(QueryId(obex, BusQueryInstanceID, PlacedAnswer(), &information), STATUS_SUCCESS);
    EXPECT_EQ(ntm::PoolBlocksInUse(kPlacedTag), 0u);
    EXPECT_EQ(ntm::U16(reinterpret_cast<PCWSTR>(information)), u"0123456789_02");
    ExFreePool(reinterpret_cast<PVOID>(information));

    // For a type the child does not answer, the very same block has to come back with its status
    // untouched. Ownership stays with the test, which frees it.
    const ULONG_PTR placed = PlacedAnswer();
    EXPECT_EQ(QueryId(obex, BusQueryDeviceSerialNumber, placed, &information), STATUS_SUCCESS) << "as it came";
    EXPECT_EQ(information, placed);
    ExFreePool(reinterpret_cast<PVOID>(placed));
    EXPECT_EQ(QueryId(obex, BusQueryDeviceSerialNumber, 0, &information), STATUS_NOT_SUPPORTED);

    // Only the length is set to zero while the buffer stays with the function, so the child sees
    // an empty list and nothing is lost. The old length is put back afterwards, leaving the
    // function as it was.
    const USHORT length = function->CompatibleIdList.Length;
    function->CompatibleIdList.Length = 0;
    EXPECT_EQ(QueryId(obex, BusQueryCompatibleIDs, 0, &information), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(information, 0u);
    function->CompatibleIdList.Length = length;
}

/* ---- The template language ---- */

struct TemplateCase {
    const char *name;
    const char16_t *templateText;
    // How many entries from the start of the keyword table the template may use. With 8 the table
    // ends after PROT, so GUID, LINK and MODE count as unknown names; with 11 they are known too.
    ULONG known;
    // The expected text is compared only when this is a success; the failing rows leave it empty.
    NTSTATUS status;
    std::u16string text;          /* the counted text on success, NULs included */
};

/* The escapes and keywords of a template, expanded against one function's values. */
TEST_F(ChildIdentityTest, TheTemplateLanguage)
{
    using namespace std::string_literals;
    // "$," writes a NUL and "$$" a dollar sign. A bare name runs on over the letters that follow,
    // so $VIDx is looked up as VIDx and fails, while ${VID}x gives 4d71x. A keyword may have an
    // empty value, but a template whose whole result is empty fails. The expected texts with NULs
    // inside need the s suffix, because a plain literal would be cut at the first one.
    const TemplateCase cases[] = {
        {"a one-identifier list", u"X\\Y_$IFC$,$,", 8, STATUS_SUCCESS, u"X\\Y_02\0\0"s},
        {"two dollar signs", u"A$$B", 8, STATUS_SUCCESS, u"A$B"},
        {"a list of two", u"A$,B$,$,", 8, STATUS_SUCCESS, u"A\0B\0\0"s},
        {"a braced keyword", u"${VID}x", 8, STATUS_SUCCESS, u"4d71x"},
        {"bare keywords", u"V$VID&P$PID&R$REV&$OS$IFC$CLASS$SUBCLASS$PROT", 8, STATUS_SUCCESS, u"V4d71&P0701&R0100&NT02020b00"},
        {"LINK without the extra keywords", u"L$LINK", 8, STATUS_UNSUCCESSFUL, u""},
        {"LINK and MODE among them", u"L$LINK&M$MODE", 11, STATUS_SUCCESS, u"L00&M00"},
        {"GUID without a value", u"G_$GUID$,", 11, STATUS_SUCCESS, u"G_\0"s},
        {"nothing at all", u"$GUID", 11, STATUS_UNSUCCESSFUL, u""},
        {"a longer bare name", u"$VIDx", 8, STATUS_UNSUCCESSFUL, u""},
        {"keywords are case-sensitive", u"$vid", 8, STATUS_UNSUCCESSFUL, u""},
        {"another character in braces", u"${V-D}", 8, STATUS_UNSUCCESSFUL, u""},
        {"an empty brace", u"${}", 8, STATUS_UNSUCCESSFUL, u""},
        {"a brace to the end", u"${VID", 8, STATUS_UNSUCCESSFUL, u""},
        {"a dollar at the end", u"A$", 8, STATUS_UNSUCCESSFUL, u""},
        {"an unknown escape", u"A$?", 8, STATUS_UNSUCCESSFUL, u""},
        {"literal text", u"plain", 8, STATUS_SUCCESS, u"plain"},
    };
    /* The OBEX function's values, as its list build formats them. */
    IdTemplateKeyword keywords[IdKeywordCount];
    // The values stand in the order of the keyword names: vendor, product, revision, OS,
    // interface, class, subclass, protocol, then the three extra ones. The empty entry is the
    // GUID, which this function does not have.
    const char16_t *values[IdKeywordCount] = {u"4d71", u"0701", u"0100", u"NT", u"02", u"02", u"0b", u"00", u"", u"00", u"00"};
    // The keyword buffers point into these strings, so the vector must outlive all the expansions
    // below and must not be changed once the pointers are taken.
    std::vector<std::u16string> stored(values, values + IdKeywordCount);
    for (int k = 0; k < IdKeywordCount; k++) {
        keywords[k].Name = IdKeywordNames[k];
        keywords[k].Value.Buffer = reinterpret_cast<PWSTR>(stored[k].data());
        // The lengths are in bytes and leave out the NUL, so "4d71" has length 8.
        keywords[k].Value.Length = keywords[k].Value.MaximumLength = (USHORT)(stored[k].size() * 2);
    }
    for (const TemplateCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string templateText(c.templateText);
        // Every case starts from an empty string, and it is freed below whatever the status was,
        // so a buffer left by a failed expansion does not carry over into the next case.
        UNICODE_STRING out = {0, 0, nullptr};
        NTSTATUS status = ORVACDCBUS_ExpandIdTemplate(&out, keywords, c.known, reinterpret_cast<PCWSTR>(templateText.c_str()));
        EXPECT_EQ(status, c.status);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(out.Buffer), out.Length / 2), c.text);
            // This NUL lies beyond the counted text: for "A$B" the length is 6 bytes and the
            // character at index 3 must be zero. It is separate from the NULs a template writes
            // with "$,", which are counted.
            EXPECT_EQ(out.Buffer[out.Length / 2], 0) << "a NUL after the text";
        }
        ORVAUSB_FreeUnicodeString(&out);
    }

    /* The sink's own failures: a text beyond the formatter's limit, a failed allocation. */
    std::u16string huge;
    // Each pair expands to a single dollar sign, so the template is twice as long as its result.
    // The result would have exactly FORMAT_MAX_CHARS characters, and that is already refused.
    for (int i = 0; i < FORMAT_MAX_CHARS; i++)
        huge += u"$$";
    UNICODE_STRING out = {0, 0, nullptr};
    EXPECT_EQ(ORVACDCBUS_ExpandIdTemplate(&out, keywords, 8, reinterpret_cast<PCWSTR>(huge.c_str())),
              STATUS_BUFFER_TOO_SMALL);
    // Even when the expansion fails, the length left in the string must stay within the limit.
    EXPECT_LE(out.Length / 2, (size_t)FORMAT_MAX_CHARS);
    ORVAUSB_FreeUnicodeString(&out);
    // Makes the next allocation with the framework's tag fail, so that even a three-letter literal
    // cannot be stored. The failure is cleared straight afterwards so that it cannot hit a later
    // allocation.
    ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG);
    EXPECT_EQ(ORVACDCBUS_ExpandIdTemplate(&out, keywords, 8, L"abc"), STATUS_INSUFFICIENT_RESOURCES);
    ntm::ClearPoolFailures();
    ORVAUSB_FreeUnicodeString(&out);
}

/* ---- The default lists of each kind ---- */

struct KindCase {
    const char *name;
    // The first interface of the function, by which its child is looked up; a function made of two
    // interfaces has a single row.
    ULONG number;
    std::u16string deviceId;
    Ids hardware, compatible;
};

/* Vendor, MDLM (with and without a GUID it may trust), MCPC and other CDC functions. */
TEST_F(ChildIdentityTest, EachKindHasItsDefaultLists)
{
    static const uint8_t guid[16] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                     0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};
    // Seven interfaces make five functions: 0 is the vendor one, 1 and 2 are MDLM with and without
    // the detail descriptor, 3 is MCPC with data interface 4, and 5 is the modem with data
    // interface 6.
    desc::Config c(1);
    Vendor(c, 0);
    c.Interface(1, 0, kComm, 0x0A, 0).Raw(desc::CdcMdlm(guid)).Raw(desc::CdcMdlmDetail(0, {0, 0}));
    c.Interface(2, 0, kComm, 0x0A, 0).Raw(desc::CdcMdlm(guid));
    Mcpc(c, 3, {4}, Link0({5}));
    Data(c, 4);
    Acm(c, 5, {6});
    Data(c, 6);
    usbsim::Port *port = Plug(MakeDevice({c.Build()}));
    const std::u16string vp = u"Vid_1234&Pid_5678";
    const std::u16string mdlm = std::u16string(u"MDLM_") + kGuidText;
    // The MCPC lists differ in shape from the others: each entry carries the link and mode, the
    // hardware identifiers exist only with the Os_ suffix, and there is no entry for the class
    // alone. Link 0 with a mode list of 5 gives Link_00&Mode_05.
    const KindCase cases[] = {
        {"vendor", 0, u"USB\\" + vp + u"&Mi_00", GenericHardwareIds(vp, u"00", u"ff0000"),
         {u"USB\\Class_ff&SubClass_00&Prot_00", u"USB\\Class_ff&SubClass_00", u"USB\\Class_ff"}},
        {"MDLM", 1, u"USB\\" + vp + u"&Mi_01",
         Concat({u"USB\\" + vp + u"&Mi_01&" + mdlm + u"&Os_NT", u"USB\\" + vp + u"&Mi_01&" + mdlm,
                 u"USB\\" + vp + u"&" + mdlm + u"&Os_NT", u"USB\\" + vp + u"&" + mdlm},
                GenericHardwareIds(vp, u"01", u"020a00")),
         {u"USB\\Class_02&SubClass_0a&Prot_00&" + mdlm, u"USB\\Class_02&SubClass_0a&" + mdlm,
          u"USB\\Class_02&SubClass_0a&Prot_00", u"USB\\Class_02&SubClass_0a", u"USB\\Class_02"}},
        {"MDLM without a descriptor after its GUID", 2, u"USB\\" + vp + u"&Mi_02",
         Concat({u"USB\\" + vp + u"&Mi_02&MDLM_&Os_NT", u"USB\\" + vp + u"&Mi_02&MDLM_", u"USB\\" + vp + u"&MDLM_&Os_NT",
                 u"USB\\" + vp + u"&MDLM_"},
                GenericHardwareIds(vp, u"02", u"020a00")),
         {u"USB\\Class_02&SubClass_0a&Prot_00&MDLM_", u"USB\\Class_02&SubClass_0a&MDLM_",
          u"USB\\Class_02&SubClass_0a&Prot_00", u"USB\\Class_02&SubClass_0a", u"USB\\Class_02"}},
        {"MCPC", 3, u"USB\\" + vp + u"&Mi_03&Link_00&Mode_05",
         {u"USB\\" + vp + u"&Mi_03&Link_00&Mode_05&Os_NT",
          u"USB\\" + vp + u"&Class_02&SubClass_88&Prot_01&Link_00&Mode_05&Os_NT",
          u"USB\\" + vp + u"&Class_02&SubClass_88&Link_00&Mode_05&Os_NT"},
         {u"USB\\Class_02&SubClass_88&Prot_01&Link_00&Mode_05", u"USB\\Class_02&SubClass_88&Link_00&Mode_05"}},
        {"another CDC function", 5, u"USB\\" + vp + u"&Mi_05", GenericHardwareIds(vp, u"05", u"020201"),
         {u"USB\\Class_02&SubClass_02&Prot_01", u"USB\\Class_02&SubClass_02", u"USB\\Class_02"}},
    };
    for (const KindCase &k : cases) {
        SCOPED_TRACE(k.name);
        PDEVICE_OBJECT child = ChildAt(port, k.number);
        ASSERT_NE(child, nullptr);
        ntm::pnp::NodeInfo node = NodeOf(child);
        EXPECT_EQ(node.deviceId, k.deviceId);
        EXPECT_EQ(node.hardwareIds, k.hardware);
        EXPECT_EQ(node.compatibleIds, k.compatible);
    }
    // Data interfaces 4 and 6 belong to the functions at 3 and 5 and must not show up as children
    // of their own.
    EXPECT_EQ(Children(port).size(), 5u);
}

/* The OS keyword by OsVersionCode: 95 on the legacy code, NT on 4 to 12, 9x on the others. */
TEST_F(ChildIdentityTest, TheOsKeywordFollowsTheVersionCode)
{
    usbsim::Port *port = PlugHandset();
    FunctionRecord *modem = FunctionAt(Bus(port), 0);
    DriverGlobals *globals = Fdo(port)->Globals;
    // The version code lives in the driver's globals, which other code reads as well, so the value
    // found here is put back at the end of the test.
    const ULONG saved = globals->OsVersionCode;
    const struct {
        ULONG code;
        const char16_t *os;
    } cases[] = {{1, u"95"}, {3, u"9x"}, {4, u"NT"}, {12, u"NT"}, {13, u"9x"}};
    // The codes sit on both sides of each boundary: 3 and 4 where NT begins, 12 and 13 where it
    // ends.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        globals->OsVersionCode = c.code;
        // Builds the function's lists again under the code just set; the lists made when the bus
        // device started would still carry the old keyword.
        ASSERT_EQ(AtPassive([&] { return ORVACDCBUS_SetTemplateValues(BusDevice(port), modem); }), STATUS_SUCCESS);
        EXPECT_EQ(Split(modem->HardwareIdList).at(0), std::u16string(u"USB\\Vid_4d71&Pid_0701&Rev_0100&Mi_00&Os_") + c.os);
    }
    globals->OsVersionCode = saved;
}

/* ---- Scenario settings ---- */

struct ScenarioCase {
    const char *name;
    std::function<void(const std::u16string &ifc)> values;    /* given the OBEX interface's key */
    // When this is false the whole bus device fails to start, and the remaining expectations of
    // the row are not looked at.
    bool started;                  /* the bus device starts */
    bool obexChild;                /* the OBEX function has a child */
    Ids hardware;                  /* its hardware identifiers, when not the default ones */
    std::u16string deviceId;       /* and its device identifier */
    Ids compatible = {};           /* and its compatible identifiers */
};

/* Scenario values of the OBEX interface (ifc_02 of scenario 3, or of scenario 0 without a
 * scenario number): templates, disabling, hiding; strings are REG_SZ only, a bad one is no
 * template, a bad template fails the start and the list is made again at the next start. */
TEST_F(ChildIdentityTest, TheScenarioValuesOfAnInterface)
{
    using namespace std::string_literals;
    // Makes a setter for one string value. The text is captured by copy because the setter runs
    // later, while the handset is being plugged in.
    auto set = [](const char16_t *name, const std::u16string &text) {
        return [name, text](const std::u16string &ifc) { ntm::reg::SetString(ifc, name, text); };
    };
    /* "X\Y_$IFC$,$," stored without its NUL and with an odd byte after it. */
    auto unterminated = [](const std::u16string &ifc) {
        // The text has 12 characters, 24 bytes, and the extra byte makes the stored value 25 bytes
        // long. The row expects X\Y_02, so the odd byte must be dropped and the missing NUL made
        // up for.
        std::u16string t = u"X\\Y_$IFC$,$,";
        std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t *>(t.data()), reinterpret_cast<const uint8_t *>(t.data()) + t.size() * 2);
        bytes.push_back('Q');
        ntm::reg::SetValue(ifc, u"HardwareIdList", REG_SZ, bytes.data(), bytes.size());
    };
    // Similar values have different outcomes. An empty string with its NUL is a template that
    // yields nothing, and the function loses its child, whereas a value of length 0 or of another
    // type counts as absent and leaves the defaults. DisableIfc removes the child at 1 but not at
    // 2. A template that cannot be expanded fails the start of the whole bus device, as does
    // NoDisplayInUI stored as a string.
    const ScenarioCase cases[] = {
        {"none", nullptr, true, true, {}, u""},
        {"a one-identifier list", set(u"HardwareIdList", u"X\\Y_$IFC$,$,"), true, true, {u"X\\Y_02"}, u""},
        {"a list without its final $,$,", set(u"HardwareIdList", u"X\\Y_$IFC$,"), true, true, {u"X\\Y_02"}, u""},
        {"a list without any $,", set(u"HardwareIdList", u"X\\Y_$IFC"), true, true, {u"X\\Y_02"}, u""},
        {"a value without its NUL, of odd length", unterminated, true, true, {u"X\\Y_02"}, u""},
        {"a device identifier", set(u"HardwareId", u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Port$,"), true, true, {},
         u"USB\\Vid_4d71&Pid_0701&Mi_02&Port"},
        {"an empty template", set(u"HardwareIdList", u""), true, false, {}, u""},
        {"a multi-string is no template",
         [](const std::u16string &ifc) { ntm::reg::SetMultiString(ifc, u"HardwareIdList", {u"X\\Y_$IFC$,$,"}); }, true,
         true, {}, u""},
        {"a value of length 0",
         [](const std::u16string &ifc) { ntm::reg::SetValue(ifc, u"HardwareIdList", REG_SZ, "", 0); }, true, true, {},
         u""},
        {"a bad escape", set(u"HardwareIdList", u"X$?"), false, false, {}, u""},
        {"an unknown keyword", set(u"CompatibleIdList", u"X$LINKS$,$,"), false, false, {}, u""},
        {"LINK and MODE of a CDC function", set(u"CompatibleIdList", u"L$LINK&M$MODE$,$,"), true, true, {}, u"",
         {u"L00&M00"}},
        {"DisableIfc 1", [](const std::u16string &ifc) { ntm::reg::SetDword(ifc, u"DisableIfc", 1); }, true, false, {},
         u""},
        {"DisableIfc 2", [](const std::u16string &ifc) { ntm::reg::SetDword(ifc, u"DisableIfc", 2); }, true, true, {},
         u""},
        {"NoDisplayInUI of the wrong type", set(u"NoDisplayInUI", u"1"), false, false, {}, u""},
    };
    for (bool numbered : {true, false}) {
        for (const ScenarioCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (numbered ? " (scenario 3)" : " (no scenario number)"));
            // The function refers to the variables of both loops, so it is set again in every pass
            // before the plug that calls it.
            prepareKey_ = [&](const std::u16string &key) {
                if (numbered)
                    ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 3);
                // Without a scenario number the driver reads the key of scenario 0, so both passes
                // must give the same results from different places.
                const std::u16string ifc = key + (numbered ? u"\\Scenarios\\Scenario_3\\ifc_02" : u"\\Scenarios\\Scenario_0\\ifc_02");
                // The key is made even for the row without values, so that row tests an interface
                // key that exists but is empty.
                ntm::reg::CreateKey(ifc);
                if (c.values)
                    c.values(ifc);
            };
            usbsim::Port *port = PlugHandset();
            // A bus device that did not start has no children to compare. It is unplugged here
            // because the end of the pass is skipped.
            if (!c.started) {
                EXPECT_EQ(StateOf(port), ntm::pnp::NodeState::StartFailed);
                Unplug(port);
                continue;
            }
            ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started);
            PDEVICE_OBJECT obex = ChildAt(port, 2);
            EXPECT_EQ(obex != nullptr, c.obexChild);
            if (obex != nullptr) {
                ntm::pnp::NodeInfo node = NodeOf(obex);
                EXPECT_EQ(node.hardwareIds,
                          c.hardware.empty() ? GenericHardwareIds(u"Vid_4d71&Pid_0701", u"02", u"020b00") : c.hardware);
                EXPECT_EQ(node.deviceId, c.deviceId.empty() ? u"USB\\Vid_4d71&Pid_0701&Mi_02" : c.deviceId);
                const Ids defaultCompatible = {u"USB\\Class_02&SubClass_0b&Prot_00", u"USB\\Class_02&SubClass_0b",
                                               u"USB\\Class_02"};
                EXPECT_EQ(node.compatibleIds, c.compatible.empty() ? defaultCompatible : c.compatible);
            }
            // Disabling the OBEX function must leave the modem and the diagnostic function alone,
            // hence two children and not none.
            EXPECT_EQ(Children(port).size(), c.obexChild ? 3u : 2u);
            Unplug(port);
        }
    }
}

/* A list whose identifiers failed is not kept: once the registry is mended, the next start
 * builds it and the children appear. */
TEST_F(ChildIdentityTest, AFailedIdentifierBuildIsMadeAgainAtTheNextStart)
{
    std::u16string ifcKey;
    prepareKey_ = [&](const std::u16string &key) {
        // The path is kept outside the function so that the test can later mend the very key it
        // spoiled.
        ifcKey = key + u"\\Scenarios\\Scenario_0\\ifc_02";
        ntm::reg::SetString(ifcKey, u"HardwareIdList", u"X$?");
    };
    // With TestMode set, the device reaches Started although its identifiers failed. That gives
    // the test a running device to repair, with the failure still to be read in StartStatus.
    values_[u"TestMode"] = 1;
    usbsim::Port *port = PlugHandset();
    ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started) << "TestMode ignores the failure";
    EXPECT_EQ(Bus(port)->StartStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Bus(port)->FunctionList, nullptr);
    EXPECT_TRUE(Children(port).empty());

    // The order matters: the template is mended and TestMode switched off while the device runs,
    // and the rebalance then stops and starts it, so that the new start reads both. With TestMode
    // off, a second failure would no longer be hidden.
    ntm::reg::SetString(ifcKey, u"HardwareIdList", u"X\\Y_$IFC$,$,");
    ntm::reg::SetDword(DriverKeyOf(port), u"TestMode", 0);
    ASSERT_EQ(ntm::pnp::Rebalance(port->Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(Bus(port)->StartStatus, STATUS_SUCCESS);
    ASSERT_NE(Bus(port)->FunctionList, nullptr);
    // The invalidation merely asks the manager for a new relations query, which runs later. The
    // children are therefore counted once the manager is idle again.
    IoInvalidateDeviceRelations(port->Pdo(), BusRelations);
    ntm::RunUntil([] { return ntm::pnp::Idle(); });
    ASSERT_EQ(Children(port).size(), 3u);
    EXPECT_EQ(NodeOf(ChildAt(port, 2)).hardwareIds, Ids{u"X\\Y_02"});
}

/* Scenario 15 asks for the virtual devices; with none configured the collection is empty and the
 * start is as any other. */
TEST_F(ChildIdentityTest, TheVirtualDeviceScenarioStartsAsAnyOther)
{
    prepareKey_ = [](const std::u16string &key) { ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 15); };
    usbsim::Port *port = PlugHandset();
    EXPECT_EQ(StateOf(port), ntm::pnp::NodeState::Started);
    EXPECT_EQ(Children(port).size(), 3u);
    // The collection must exist although it holds nothing; the assertion also guards the access
    // after it.
    ASSERT_NE(Bus(port)->VirtualDevices, nullptr);
    EXPECT_EQ(Bus(port)->VirtualDevices->Devices, nullptr);
}

/* The MTP mark, from a hardware-identifier list beginning exactly so. */
TEST_F(ChildIdentityTest, AnMtpListMarksItsFunction)
{
    // The two lists differ in case alone, and the lower-case one must not set the mark although
    // Windows itself compares identifiers without regard to case.
    for (const char16_t *list : {u"USB\\MS_COMP_MTP&Y$,$,", u"usb\\ms_comp_mtp&Y$,$,"}) {
        SCOPED_TRACE(ntm::Narrow(list));
        prepareKey_ = [&](const std::u16string &key) {
            ntm::reg::SetString(key + u"\\Scenarios\\Scenario_0\\ifc_02", u"HardwareIdList", list);
        };
        usbsim::Port *port = PlugHandset();
        // Index 4 is the first character after "USB\", so it tells which of the two lists this
        // pass uses. The modem has no such list and must stay unmarked in both passes.
        EXPECT_EQ(FunctionAt(Bus(port), 2)->MtpMark, list[4] == u'M' ? 1 : 0);
        EXPECT_EQ(FunctionAt(Bus(port), 0)->MtpMark, 0);
        Unplug(port);
    }
}

struct McpcScenarioCase {
    const char *name;
    // Values for the whole bus device. The interface's own values come next and win over them, as
    // the row that switches the per-function mode off again shows.
    std::map<std::u16string, ULONG> driverValues;
    std::vector<std::pair<const char16_t *, ULONG>> ifcValues;
    Bytes link0;
    std::vector<std::u16string> deviceIds;     /* of the MCPC interface's children, in ring order */
};

/* The MCPC link and mode values, the interface's own per-function choice, and two entries that
 * would give one instance path twice. */
TEST_F(ChildIdentityTest, TheMcpcScenarioValues)
{
    const std::u16string base = u"USB\\Vid_1234&Pid_5678&Mi_00";
    // A mode list of 1 and 2 normally gives one child, for its first entry. With
    // EnableChildPerTAMode each entry gets a child and the mode value 7 is not used. Two entries
    // of 5 would give the same path twice, so one child is left. A mode of 256 costs the function
    // its child but not the start. With DisableIfc at 2 the child stays, yet the interface's
    // EnableChildPerTAMode has no effect.
    const McpcScenarioCase cases[] = {
        {"the function model's values", {}, {}, Link0({1, 2}), {base + u"&Link_00&Mode_01"}},
        {"link and mode from the scenario", {}, {{u"link", 1}, {u"mode", 7}}, Link0({1, 2}), {base + u"&Link_01&Mode_07"}},
        {"a mode above 255", {}, {{u"mode", 256}}, Link0({1, 2}), {}},
        {"per-function mode of the interface", {}, {{u"EnableChildPerTAMode", 1}, {u"mode", 7}}, Link0({1, 2}),
         {base + u"&Link_00&Mode_01", base + u"&Link_00&Mode_02"}},
        {"per-function mode switched off for the interface", {{u"EnableChildPerTAMode", 1}},
         {{u"EnableChildPerTAMode", 0}}, Link0({1, 2}), {base + u"&Link_00&Mode_01"}},
        {"per-function mode with two equal entries", {{u"EnableChildPerTAMode", 1}}, {}, Link0({5, 5}),
         {base + u"&Link_00&Mode_05"}},
        {"DisableIfc keeps the interface's choice from being read", {},
         {{u"DisableIfc", 2}, {u"EnableChildPerTAMode", 1}}, Link0({1, 2}), {base + u"&Link_00&Mode_01"}},
    };
    for (const McpcScenarioCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in every pass, also when empty, so that the values of one row do not reach the
        // next.
        values_ = c.driverValues;
        prepareKey_ = [&](const std::u16string &key) {
            for (const auto &v : c.ifcValues)
                ntm::reg::SetDword(key + u"\\Scenarios\\Scenario_0\\ifc_00", v.first, v.second);
        };
        desc::Config config(1);
        Mcpc(config, 0, {1}, c.link0);
        Data(config, 1);
        usbsim::Port *port = Plug(MakeDevice({config.Build()}));
        // The start must succeed in every row, including the one whose mode is out of range and
        // which ends with no child at all.
        ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started);
        std::vector<std::u16string> ids;
        for (PDEVICE_OBJECT child : Children(port))
            ids.push_back(NodeOf(child).deviceId);
        EXPECT_EQ(ids, c.deviceIds);
        Unplug(port);
    }
}

/* AdditionalIfcs merges interfaces by number from index 0000 up to the first missing one,
 * skipping numbers above 255; taking in the first function of the ring ends the walk too. */
TEST_F(ChildIdentityTest, AdditionalInterfacesAreMergedIntoAFunction)
{
    // A plus sign joins the interfaces of one function. In the second row index 0000 adds
    // interface 2, index 0001 names 300 and is skipped, and index 0002 adds 3. Index 0003 is
    // missing and ends the walk, so index 0004 is never read and interface 1 remains a function of
    // its own. A function that names its own interface is left as it was.
    const struct {
        const char *name;
        std::vector<std::pair<const char16_t *, std::vector<std::pair<const char16_t *, ULONG>>>> values;
        const char *list;
    } cases[] = {
        {"none", {}, "0:k0, 1:k0, 2:k0, 3:k0"},
        {"up to the first missing index",
         {{u"ifc_00", {{u"0000", 2}, {u"0001", 300}, {u"0002", 3}, {u"0004", 1}}}},
         "0+2+3:k0, 1:k0"},
        {"the first function into another", {{u"ifc_01", {{u"0000", 0}}}}, "1+0:k0, 2:k0, 3:k0"},
        {"itself", {{u"ifc_02", {{u"0000", 2}}}}, "0:k0, 1:k0, 2:k0, 3:k0"},
    };
    // Four vendor interfaces, each a function by itself, so any joining seen in the result comes
    // from the registry values.
    desc::Config config(1);
    for (uint8_t n = 0; n < 4; n++)
        Vendor(config, n);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prepareKey_ = [&](const std::u16string &key) {
            for (const auto &ifc : c.values)
                for (const auto &v : ifc.second)
                    ntm::reg::SetDword(key + u"\\Scenarios\\Scenario_0\\" + ifc.first + u"\\AdditionalIfcs", v.first,
                                       v.second);
        };
        usbsim::Port *port = Plug(MakeDevice({config.Build()}));
        EXPECT_EQ(ListText(Bus(port)->FunctionList), c.list);
        Unplug(port);
    }
}

/* ---- Instance identifiers ---- */

/* CRC-16/ARC bit by bit, as a reference. */
USHORT ReferenceCrc(const Bytes &bytes, USHORT crc)
{
    // The bits go lowest first, so the polynomial 0x8005 appears reversed as 0xA001. Starting from
    // 0, the single byte 01 gives A001 after the first shift and C0C1 after the eighth. The
    // starting value is a parameter, so a checksum can be continued over a second block.
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (USHORT)((crc >> 1) ^ 0xA001) : (USHORT)(crc >> 1);
    }
    return crc;
}

TEST_F(ChildIdentityTest, TheCrcIsCrc16Arc)
{
    EXPECT_EQ(ORVACDCBUS_Crc16("abc", 3, 0), 0x9738);
    // Feeding the result of one call into the next must equal a single call over all the bytes.
    // The instance identifier's hash depends on this, as it runs over two descriptors.
    EXPECT_EQ(ORVACDCBUS_Crc16("bc", 2, ORVACDCBUS_Crc16("a", 1, 0)), 0x9738) << "continued";
    Bytes all;
    for (int i = 0; i < 256; i++)
        all.push_back((uint8_t)i);
    // All 256 byte values pass through once, from a starting value other than 0, so an error in a
    // single byte value or in the use of the start would show against the bitwise reference.
    EXPECT_EQ(ORVACDCBUS_Crc16(all.data(), (ULONG)all.size(), 0x1234), ReferenceCrc(all, 0x1234));
}

struct HashCase {
    ULONG policy;
    // The handset's serial number, which becomes the parent's instance identifier that policy 2
    // looks at.
    const char16_t *serial;
    bool hashed;
};

/* IdDescriptorHashPolicy 0 never hashes, 1 always, 2 by the parent's instance identifier; the
 * hash covers the device descriptor and the kept configuration descriptor. */
TEST_F(ChildIdentityTest, TheInstanceIdentifierByHashPolicy)
{
    // Under policy 2 the hash is added for identifiers that do not tell devices apart: those
    // beginning with INST_ in either case, "SERIAL NUMBER" and "dummy". DUMMY1 is not hashed, so
    // that word has to match as a whole. An unknown policy such as 7 behaves like 0.
    const HashCase cases[] = {
        {0, u"INST_0001", false},     {1, u"0123456789", true},    {2, u"0123456789", false},
        {2, u"INST_0001", true},      {2, u"inst_0002", true},     {2, u"SERIAL NUMBER", true},
        {2, u"dummy", true},          {2, u"DUMMY1", false},       {7, u"INST_0001", false},
    };
    for (const HashCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.policy) + " " + ntm::Narrow(c.serial));
        values_[u"IdDescriptorHashPolicy"] = c.policy;
        usbsim::HandsetOptions options;
        options.serialNumber = c.serial;
        usbsim::Port *port = PlugHandset(options);
        ASSERT_EQ(Children(port).size(), 3u);
        std::u16string expected = std::u16string(c.serial) + u"_02";
        if (c.hashed) {
            Bytes device = port->Dev().DeviceDescriptor();
            // The device descriptor goes first and its result starts the second run, which equals
            // one checksum over both blocks in a row. Swapping them would give another hash and so
            // another instance identifier.
            USHORT hash = ReferenceCrc(device, 0);
            hash = ReferenceCrc(BytesOf(Fdo(port)->Tree->SelectedConfiguration->Descriptor), hash);
            char text[32];
            // The hash is always four lower-case hex digits: 0x1A2 with the serial INST_0001 gives
            // INST_0001&Hash_01a2&Ifc_02. In this form the interface number follows &Ifc_ and not
            // a bare underscore.
            snprintf(text, sizeof text, "&Hash_%04x&Ifc_02", hash);
            expected = std::u16string(c.serial) + ntm::U16(text);
        }
        EXPECT_EQ(NodeOf(ChildAt(port, 2)).instanceId, expected);
        Unplug(port);
    }
    // A null first argument means no hash, even for an identifier beginning with INST_.
    EXPECT_FALSE(ORVACDCBUS_UseDescriptorHash(nullptr, L"INST_1"));
}

/* ---- Device texts ---- */

struct TextCase {
    const char *name;
    DEVICE_TEXT_TYPE type;
    LCID locale;
    ULONG number;             /* the function's first interface */
    bool placed;              /* a driver above placed a text */
    bool failReads;           /* string reads stall */
    // Having no description is a success with no text; STATUS_UNSUCCESSFUL is expected only for
    // the location that cannot be read.
    NTSTATUS status;
    std::u16string text;      /* "(none)": no text */
};

/* The location from the product string, the description from the interface string, else the
 * scenario description of the locale, else the default one, else none; a placed text is
 * replaced and freed; a failed location read fails, a failed description read falls back. */
TEST_F(ChildIdentityTest, TheDeviceTextsAndTheirFallbacks)
{
    // Interface 0 has a string, so its scenario description shows only when the read stalls.
    // Interface 2 has none: locale 0x411 finds lang_0411, while 0x409 has no entry of its own and
    // takes the default. Interface 4 has neither a string nor a scenario description, and so no
    // text.
    const TextCase cases[] = {
        {"the interface string", DeviceTextDescription, 0x409, 0, true, false, STATUS_SUCCESS, u"QM71 Modem"},
        {"the interface string in another locale", DeviceTextDescription, 0x411, 0, false, false, STATUS_SUCCESS,
         u"QM71 Modem (ja)"},
        {"the product string", DeviceTextLocationInformation, 0x409, 0, true, false, STATUS_SUCCESS, u"QM71 Handset"},
        {"the product string in another locale", DeviceTextLocationInformation, 0x411, 0, false, false,
         STATUS_SUCCESS, u"QM71 Handset (ja)"},
        {"the locale's scenario description", DeviceTextDescription, 0x411, 2, false, false, STATUS_SUCCESS,
         u"OBEX (ja)"},
        {"the default scenario description", DeviceTextDescription, 0x409, 2, true, false, STATUS_SUCCESS, u"OBEX"},
        {"a failed read falls back", DeviceTextDescription, 0x409, 0, false, true, STATUS_SUCCESS, u"Modem default"},
        {"no description at all", DeviceTextDescription, 0x409, 4, true, false, STATUS_SUCCESS, u"(none)"},
        {"a failed location read", DeviceTextLocationInformation, 0x409, 0, false, true, STATUS_UNSUCCESSFUL,
         u"(none)"},
    };
    prepareKey_ = [](const std::u16string &key) {
        // The value name is lang_ with the locale as four hex digits, here for 0x411. No lang_0409
        // is written, which leaves the default to answer that locale.
        ntm::reg::SetString(key + u"\\Scenarios\\Scenario_0\\ifc_02\\Description", u"lang_0411", u"OBEX (ja)");
        ntm::reg::SetString(key + u"\\Scenarios\\Scenario_0\\ifc_02\\Description", u"default", u"OBEX");
        ntm::reg::SetString(key + u"\\Scenarios\\Scenario_0\\ifc_00\\Description", u"default", u"Modem default");
    };
    auto handset = usbsim::MakeHandset();
    handset->SetLanguages({0x0409, 0x0411});
    handset->ConfigurationDescriptor(0);   /* the functions' strings are in place in both languages */
    // These have to follow the call above, which puts the functions' strings in place, so that the
    // Japanese texts differ from the English ones. String 2 is the product string and 4 the
    // modem's interface string.
    handset->SetString(2, u"QM71 Handset (ja)", 0x0411);
    handset->SetString(4, u"QM71 Modem (ja)", 0x0411);
    usbsim::Port *port = Plug(handset);
    /* The OBEX and diagnostic functions as if their interfaces had no string. */
    FunctionAt(Bus(port), 2)->StringIndex = 0;
    // With index 0, which in USB means no string, the description has to come from the scenario
    // settings.
    FunctionAt(Bus(port), 4)->StringIndex = 0;
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        PDEVICE_OBJECT child = ChildAt(port, c.number);
        ASSERT_NE(child, nullptr);
        // The stall is set up after the child has been found and lifted right after the query, so
        // it affects this one text and neither the enumeration nor the next row.
        if (c.failReads)
            port->Inject(usbsim::Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), usbsim::Fault::Stall(), -1);
        std::u16string text;
        EXPECT_EQ(QueryText(child, c.type, c.locale, c.placed ? PlacedAnswer() : 0, &text), c.status);
        port->ClearRules();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(ntm::PoolBlocksInUse(kPlacedTag), 0u) << "a placed text is freed";
    }
}

}  // namespace
}  // namespace bustest
