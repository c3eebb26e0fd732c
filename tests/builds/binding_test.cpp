/*
 * Which interfaces each build binds, as one table: qm71obex any CDC communication interface whose
 * class object can be made (its Header of at least 1.00), qm71hsdp only the MDLM interface of
 * subclass 0x0A whose MDLM descriptor carries the diagnostic GUID whole and inside wTotalLength.
 * A bound port runs the build's plain personality; binding and start send no class or vendor
 * request.
 */
#include "builds_fixture.h"

#include <cdc/cdc_class.h>

namespace buildtest {
namespace {

using BindingTest = BuildsTest;

const uint8_t kOtherGuid[16] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xAA};

// One row of the table. The name goes into the trace, so a failed check tells which row it belongs
// to.
struct BindingCase {
    const char *name;
    BuildPlug plug;
    // What Started() must return. False covers both ways of not binding: no device object was
    // added, or one was added but its node did not reach the started state.
    bool bound;
};

// The change is applied once to a plug with default options, and null leaves the defaults. Each
// call builds its own plug, so one row's change can't leak into another.
BuildPlug Obex(const std::function<void(usbsim::ObexOptions &)> &change = nullptr)
{
    BuildPlug plug;
    plug.build = Build::Obex;
    if (change)
        change(plug.obex);
    return plug;
}

// Only the diag options are offered for change, because Plug builds the function from them alone
// when the build is Hsdp.
BuildPlug Hsdp(const std::function<void(usbsim::DiagSerialOptions &)> &change = nullptr)
{
    BuildPlug plug;
    plug.build = Build::Hsdp;
    if (change)
        change(plug.diag);
    return plug;
}

TEST_F(BindingTest, WhatEachBuildBindsAsOneTable)
{
    const BindingCase cases[] = {
        {"obex: the OBEX function", Obex(), true},
        {"obex: with a notification endpoint", Obex([](usbsim::ObexOptions &o) { o.notification = true; }), true},
        {"obex: a Union with two data interfaces", Obex([](usbsim::ObexOptions &o) { o.subordinates = 2; }), true},
        {"obex: no Header", Obex([](usbsim::ObexOptions &o) { o.header = false; }), false},
        {"obex: bcdCDC 0x0099", Obex([](usbsim::ObexOptions &o) { o.bcdCDC = 0x0099; }), false},
        {"hsdp: the diagnostic MDLM function", Hsdp(), true},
        {"hsdp: another GUID", Hsdp([](usbsim::DiagSerialOptions &o) { o.guid = kOtherGuid; }), false},
        {"hsdp: the MCPC handset's GUID", Hsdp([](usbsim::DiagSerialOptions &o) { o.guid = usbsim::kMcpcMdlmGuid; }),
         false},
        {"hsdp: subclass 0x02", Hsdp([](usbsim::DiagSerialOptions &o) { o.subClass = 0x02; }), false},
        {"hsdp: no Header", Hsdp([](usbsim::DiagSerialOptions &o) { o.header = false; }), false},
        {"hsdp: bcdCDC 0x0099", Hsdp([](usbsim::DiagSerialOptions &o) { o.bcdCDC = 0x0099; }), false},
        {"hsdp: an MDLM descriptor of 20 bytes (the byte after it is the GUID's last)",
         Hsdp([](usbsim::DiagSerialOptions &o) { o.mdlmCut = true; }), false},
        {"hsdp: the MDLM descriptor one byte past wTotalLength",
         Hsdp([](usbsim::DiagSerialOptions &o) { o.mdlmPastTotalLength = true; }), false},
        {"hsdp: a Union naming a data interface",
         Hsdp([](usbsim::DiagSerialOptions &o) { o.unionSubordinates = 1; }), true},
        {"hsdp: an interrupt IN endpoint", Hsdp([](usbsim::DiagSerialOptions &o) { o.interruptIn = true; }), true},
        {"hsdp: two IN endpoints first: no OUT pipe among the first two, no start",
         Hsdp([](usbsim::DiagSerialOptions &o) { o.secondIn = true; }), false},
    };
    // Each row is plugged and unplugged before the next, and Plug gives each one a fresh product
    // id, so a row can't be served by an earlier row's installation.
    for (const BindingCase &c : cases) {
        SCOPED_TRACE(c.name);
        BuiltPort *p = Plug(c.plug);
        EXPECT_EQ(p->Started(), c.bound);
        // A row that did not start may have a null device, so the extensions are read only behind
        // this test, even when the expectation above has failed.
        if (p->Started()) {
            FdoExtension *fdo = FdoOf(p->device);
            ASSERT_NE(fdo->BoundMatchKey, nullptr);
            EXPECT_EQ(fdo->BoundMatchKey->InterfaceClass, (ULONG)CDC_INTERFACE_CLASS);
            // The diagnostic build's key names the MDLM subclass, while the OBEX build's key
            // accepts any subclass of the class.
            EXPECT_EQ(fdo->BoundMatchKey->InterfaceSubClass,
                      c.plug.build == Build::Hsdp ? (SHORT)CDC_SUBCLASS_MDLM : (SHORT)INTERFACE_MATCH_ANY);
            const PortPersonality *personality = p->Port()->Personality;
            ASSERT_NE(personality, nullptr);
            // Compares addresses: the port must use the very personality its binding row points
            // to, not one with equal contents.
            EXPECT_EQ(personality, fdo->BoundBinding->Personality);
            EXPECT_EQ(personality->Stop, nullptr) << "a plain port has no stop";
            EXPECT_EQ(personality->ReceiveFilter, nullptr);
            EXPECT_EQ(personality->SendAtCommand, nullptr);
            auto *object = static_cast<CdcClassObject *>(fdo->ClassObject);
            ASSERT_NE(object, nullptr);
            // Plug sets only the function pointer of the plugged build and leaves the other null,
            // so the choice must follow the build.
            EXPECT_EQ(object->CommunicationInterface->InterfaceNumber,
                      c.plug.build == Build::Obex ? p->obex->CommInterface() : p->diag->Interface());
        }
        // Checked for refused rows too, over everything logged since the plug.
        EXPECT_TRUE(ClassOrVendorRequests(p).empty());
        Unplug(p);
    }
}

}  // namespace
}  // namespace buildtest
