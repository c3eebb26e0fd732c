/*
 * The names each build gives its port: the device "\Device\qm71obex0" or "\Device\qm71hsdp0", the
 * COM name's link on OsVersionCode 4 to 12 (none on 3 and 13), the plain "\DosDevices\qm71obex1"
 * with DisableCommPortRegistration; and the build's device interface classes, registered and
 * enabled in list order when the device is added and disabled at its removal.
 */
#include "builds_fixture.h"

namespace buildtest {
namespace {

using NamingTest = BuildsTest;

// Takes the last eight bytes of a class GUID as one 64-bit number, so that a constant reads in the
// order of the GUID's text form.
constexpr GUID Guid(ULONG a, USHORT b, USHORT c, uint64_t d)
{
    // The top byte goes first: 0x84686F251B600881 gives Data4 the bytes 84 68 6F 25 1B 60 08 81,
    // whatever the byte order of the machine.
    return GUID{a, b, c, {(UCHAR)(d >> 56), (UCHAR)(d >> 48), (UCHAR)(d >> 40), (UCHAR)(d >> 32), (UCHAR)(d >> 24),
                          (UCHAR)(d >> 16), (UCHAR)(d >> 8), (UCHAR)d}};
}

const GUID kProductClass = Guid(0x17164E14, 0xE08E, 0x4801, 0x84686F251B600881ull);
// The order of the entries is part of the expectation: the removal test walks the list and demands
// a growing enable order, so sorting or regrouping it breaks that test.
const std::vector<GUID> kObexClasses = {kPortInterfaceClass, Guid(0x757BA907, 0xA2B3, 0x48DA, 0x8A952D6CED294126ull),
                                        kProductClass, Guid(0xAE13209F, 0x4998, 0x42BB, 0x8613480C213E47C2ull)};
const std::vector<GUID> kHsdpClasses = {kPortInterfaceClass, Guid(0xBE21E751, 0xFDA7, 0x4E18, 0xB0730CAF27BEF09Full),
                                        Guid(0xA402C674, 0x861A, 0x4E6B, 0xA0F6B2ED452718ACull), kProductClass,
                                        Guid(0xF5D1823B, 0x656C, 0x473F, 0x971C633C76C321CFull)};

/* The "\GLOBAL??" links that lead to a device name, by their last part. */
std::vector<std::u16string> LinksTo(const std::u16string &device)
{
    std::vector<std::u16string> links;
    for (const std::u16string &name : ntm::ListNames(u"\\GLOBAL??")) {
        // Only an exact match of the target counts, and the result keeps the full list of matches,
        // so a surplus link shows up as well as a missing one.
        if (ntm::LinkTarget(name) == device)
            links.push_back(name.substr(name.rfind(u'\\') + 1));
    }
    return links;
}

/* The device's interface of a class, if it has one. */
std::optional<ntm::pnp::InterfaceInfo> InterfaceOf(PDEVICE_OBJECT pdo, const std::u16string &instance, const GUID &guid)
{
    // With false the lookup also yields disabled interfaces, which the check after the removal
    // depends on.
    for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(guid, false)) {
        // The instance path is the fallback for a device that is gone: the caller then passes a
        // null PDO, and the null test keeps it from matching an entry whose own PDO is null.
        if ((pdo != nullptr && i.pdo == pdo) || i.instancePath == instance)
            return i;
    }
    return std::nullopt;
}

enum class Link { ComName, Plain, None };

struct NamingCase {
    const char *name;
    Build build;
    ULONG osVersion;
    bool disableRegistration;
    // Which single link is expected; None stands for an empty list, not for a check left out.
    Link link;
};

TEST_F(NamingTest, DeviceNameAndLinksAsOneTable)
{
    const NamingCase cases[] = {
        {"obex on code 4: the COM name", Build::Obex, 4, false, Link::ComName},
        {"obex on code 12: the COM name", Build::Obex, 12, false, Link::ComName},
        {"obex on code 3: no link", Build::Obex, 3, false, Link::None},
        {"obex on code 13: no link", Build::Obex, 13, false, Link::None},
        {"obex, DisableCommPortRegistration: the plain link", Build::Obex, 12, true, Link::Plain},
        {"hsdp on code 4: the COM name", Build::Hsdp, 4, false, Link::ComName},
        {"hsdp on code 12: the COM name", Build::Hsdp, 12, false, Link::ComName},
        {"hsdp on code 13: no link", Build::Hsdp, 13, false, Link::None},
        {"hsdp, DisableCommPortRegistration: the plain link", Build::Hsdp, 12, true, Link::Plain},
    };
    for (const NamingCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The version code is set before the plug, so that the port is named under it.
        ntm::SetOsVersionCode(c.osVersion);
        BuildPlug plug;
        plug.build = c.build;
        if (c.disableRegistration)
            plug.Dword(u"DisableCommPortRegistration", 1);
        BuiltPort *p = Plug(plug);
        ASSERT_TRUE(p->Started());
        // The device name ends in 0 while the plain link ends in 1. Each row unplugs its port, so
        // the next row can expect the number 0 again.
        const std::u16string device = u"\\Device\\" + ntm::U16(ServiceOf(c.build)) + u"0";
        const std::optional<std::u16string> comName =
            ntm::reg::GetString(ntm::pnp::DeviceKeyPath(p->pdo) + u"\\Device Parameters", u"PortName");
        ASSERT_TRUE(comName.has_value()) << "the installation names the port";
        // Stays empty for Link::None, and the comparison below then demands that nothing in the
        // directory leads to the device.
        std::vector<std::u16string> links;
        if (c.link == Link::ComName)
            links.push_back(*comName);
        else if (c.link == Link::Plain)
            links.push_back(ntm::U16(ServiceOf(c.build)) + u"1");
        EXPECT_EQ(LinksTo(device), links);
        EXPECT_NE(Open(p), INVALID_HANDLE_VALUE) << "the port's own interface reaches it";
        Close(p);
        Unplug(p);
        EXPECT_TRUE(LinksTo(device).empty()) << "no link outlives the port";
    }
}

/* Registered and enabled on the device's PDO in the list's order, disabled when it goes. */
TEST_F(NamingTest, TheInterfaceClassesAreEnabledInListOrderAndDisabledAtRemoval)
{
    for (Build build : {Build::Obex, Build::Hsdp}) {
        SCOPED_TRACE(ServiceOf(build));
        const std::vector<GUID> &classes = build == Build::Obex ? kObexClasses : kHsdpClasses;
        BuiltPort *p = Plug(build);
        ASSERT_TRUE(p->Started());
        // Copied while the node still exists; after the unplug this path is the only key left for
        // finding the registrations.
        const std::u16string instance = ntm::pnp::FindNode(p->pdo)->instancePath;
        // Starting at 0 requires even the first class to carry a nonzero order, and the strict
        // comparison rejects two classes with the same one.
        uint64_t previous = 0;
        for (const GUID &guid : classes) {
            std::optional<ntm::pnp::InterfaceInfo> i = InterfaceOf(p->pdo, instance, guid);
            ASSERT_TRUE(i.has_value());
            EXPECT_TRUE(i->enabled);
            EXPECT_GT(i->enableOrder, previous) << "enabled in list order";
            previous = i->enableOrder;
        }
        Unplug(p);
        for (const GUID &guid : classes) {
            // The null PDO makes the search go by instance path alone, since the device object
            // must not be used after the unplug.
            std::optional<ntm::pnp::InterfaceInfo> i = InterfaceOf(nullptr, instance, guid);
            ASSERT_TRUE(i.has_value()) << "the registration stays";
            EXPECT_FALSE(i->enabled);
        }
    }
}

}  // namespace
}  // namespace buildtest
