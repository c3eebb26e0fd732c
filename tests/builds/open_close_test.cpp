/*
 * The plain ports' first open and last close: the data interface's first setting with bulk (or
 * isochronous) endpoints is selected (the OBEX data interface's setting 1, the MDLM interface
 * itself), the IN pipe is reset before the first IN transfer (not with two union subordinates),
 * the one-packet side buffer is allocated; the last close selects setting 0 again, which the OBEX
 * port keeps with EnableCloseProcessingHeuristics bit 1. An open that finds no usable setting or a
 * packet size of 0 fails and leaves nothing; an interrupt IN endpoint reads through the side buffer.
 */
#include "builds_fixture.h"

#include "mbn_client.h"
#include "usb_driver_test.h"

#include <port/sharing.h>

namespace buildtest {
namespace {

using OpenCloseTest = BuildsTest;

struct OpenCloseCase {
    const char *name;
    BuildPlug plug;
    std::vector<std::string> selections;   // after one open and close
    bool resetFirst;
};

BuildPlug Obex(const std::function<void(BuildPlug &)> &change = nullptr)
{
    BuildPlug plug;
    plug.build = Build::Obex;
    if (change)
        change(plug);
    return plug;
}

BuildPlug Hsdp(const std::function<void(BuildPlug &)> &change = nullptr)
{
    BuildPlug plug;
    plug.build = Build::Hsdp;
    if (change)
        change(plug);
    return plug;
}

TEST_F(OpenCloseTest, TheDataSettingAtTheFirstOpenAndTheLastCloseAsOneTable)
{
    const OpenCloseCase cases[] = {
        {"obex: setting 1 of the data interface, then 0", Obex(), {"SELECT_INTERFACE 1 1", "SELECT_INTERFACE 1 0"},
         true},
        {"obex, EnableCloseProcessingHeuristics bit 1: the setting is kept",
         Obex([](BuildPlug &p) { p.Dword(u"EnableCloseProcessingHeuristics", 2); }), {"SELECT_INTERFACE 1 1"}, true},
        {"obex, two union subordinates: no reset", Obex([](BuildPlug &p) { p.obex.subordinates = 2; }),
         {"SELECT_INTERFACE 1 1", "SELECT_INTERFACE 1 0"}, false},
        /* The MDLM interface's setting 0 is its current one: the framework sends no selection. */
        {"hsdp: the MDLM interface's own setting", Hsdp(), {}, true},
        {"hsdp, EnableCloseProcessingHeuristics bit 1", Hsdp([](BuildPlug &p) {
             p.Dword(u"EnableCloseProcessingHeuristics", 2);
         }), {}, true},
        {"hsdp with a Union: the subordinate's setting, the MDLM interface's pipes",
         Hsdp([](BuildPlug &p) { p.diag.unionSubordinates = 1; }), {}, true},
    };
    for (const OpenCloseCase &c : cases) {
        SCOPED_TRACE(c.name);
        BuiltPort *p = Plug(c.plug);
        ASSERT_TRUE(p->Started());
        EXPECT_TRUE(Selections(p).empty()) << "the start selects nothing";
        ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
        PortExtension *port = p->Port();
        ASSERT_NE(port->InPipe, nullptr);
        ASSERT_NE(port->OutPipe, nullptr);
        EXPECT_EQ(port->InPipe->EndpointAddress, p->DataIn()) << "the pipes of the data endpoints";
        EXPECT_EQ(port->OutPipe->EndpointAddress, p->DataOut());
        EXPECT_NE(port->SideBuffer, nullptr);
        EXPECT_EQ(p->Dev().AlternateSetting(c.plug.build == Build::Obex ? p->DataInterface()
                                                                          : (c.plug.diag.unionSubordinates != 0
                                                                                 ? p->diag->UnionInterfaces()[0]
                                                                                 : p->diag->Interface())),
                  c.plug.build == Build::Obex ? 1 : 0);
        const usbsim::Bytes data = {'o', 'b', 'x'};
        p->Dev().Send(p->DataIn(), data, usbsim::Terminate::None);
        EXPECT_EQ(Read(p->handle, data.size()), data);
        EXPECT_EQ(InTransfersStartWithReset(p), c.resetFirst);
        Close(p);
        EXPECT_EQ(Selections(p), c.selections);
        EXPECT_TRUE(ClassOrVendorRequests(p).empty());
        Unplug(p);
    }
}

struct RefusedOpenCase {
    const char *name;
    BuildPlug plug;
};

/* The open fails (CreateFile with ERROR_FILE_NOT_FOUND: the port reports no such device) and
 * leaves no side buffer, pipe or transfer behind; a second open is refused the same way. */
TEST_F(OpenCloseTest, AnOpenWithoutAUsableDataSettingFailsAndLeavesNothing)
{
    const RefusedOpenCase cases[] = {
        {"obex: packet size 0", Obex([](BuildPlug &p) { p.obex.dataPacketSize = 0; })},
        {"obex: no bulk or isochronous setting", Obex([](BuildPlug &p) { p.obex.dataType = usbsim::desc::kInterrupt; })},
        {"hsdp: packet size 0", Hsdp([](BuildPlug &p) { p.diag.dataPacketSize = 0; })},
    };
    for (const RefusedOpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        BuiltPort *p = Plug(c.plug);
        ASSERT_TRUE(p->Started());
        const size_t blocks = ntm::PoolBlocksInUse(PORT_POOL_TAG);
        for (int attempt = 0; attempt < 2; attempt++) {
            EXPECT_EQ(Open(p), INVALID_HANDLE_VALUE);
            p->handle = INVALID_HANDLE_VALUE;
            EXPECT_EQ(p->Port()->SideBuffer, nullptr);
            EXPECT_EQ(ntm::PoolBlocksInUse(PORT_POOL_TAG), blocks);
            EXPECT_EQ(p->Port()->PersonalityOpenCount, 0u);
        }
        EXPECT_TRUE(Transfers(p, p->DataIn(), true).empty());
        Unplug(p);
    }
}

/* An interrupt IN data endpoint is taken (the diagnostic port asks only for two pipes): each IN
 * transfer is one packet into the side buffer, whose first byte the receive engine takes as the
 * packet's header. */
TEST_F(OpenCloseTest, AnInterruptInEndpointReadsThroughTheSideBuffer)
{
    BuiltPort *p = Plug(Hsdp([](BuildPlug &b) { b.diag.interruptIn = true; }));
    ASSERT_TRUE(p->Started());
    ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
    EXPECT_EQ(p->Port()->InPipe->PipeType, UsbdPipeTypeInterrupt);
    SetEightDataBits(p->handle);
    /* Each interrupt packet's first byte is its header, the rest data. */
    const usbsim::Bytes data = usbsim::DataPump::Pattern(3 * 63 + 10, 3);
    std::vector<usbsim::Bytes> packets;
    for (size_t at = 0; at < data.size(); at += 63) {
        usbsim::Bytes packet{0xA0};
        packet.insert(packet.end(), data.begin() + at, data.begin() + std::min(at + 63, data.size()));
        packets.push_back(packet);
    }
    p->Dev().SendPackets(p->DataIn(), packets);
    EXPECT_EQ(Read(p->handle, data.size()), data);
    std::vector<usbsim::LogEntry> in = Transfers(p, p->DataIn());
    ASSERT_GE(in.size(), 4u) << "one packet of 64 bytes each";
    for (const usbsim::LogEntry &e : in) {
        EXPECT_EQ(e.requestedLength, 64u);
        EXPECT_EQ(e.buffer, p->Port()->SideBuffer);
    }
}

/* A reopen inside a selective-suspend power-up resets the IN pipe again before its first transfer
 * (the CDC modem's open keeps the pipe there). */
TEST_F(OpenCloseTest, TheInPipeIsResetAgainAfterASelectiveSuspendResumeWhileOpen)
{
    for (Build build : {Build::Obex, Build::Hsdp}) {
        SCOPED_TRACE(ServiceOf(build));
        BuildPlug plug;
        plug.build = build;
        plug.Dword(u"EnableSelectiveSuspend", 1).Dword(u"EnableSelectiveSuspendHeuristics", 1);
        BuiltPort *p = Plug(plug);
        ASSERT_TRUE(p->Started());
        ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
        EXPECT_TRUE(InTransfersStartWithReset(p));
        ASSERT_TRUE(ntm::RunUntil([p] { return p->usb->PowerState() == PowerDeviceD2; }, 60 * ntm::kSecond))
            << "the quiet open port never suspended";
        ntm::RunUntilIdle();
        const size_t resumed = p->Log().back().sequence + 1;
        const usbsim::Bytes data = {'w', 'a', 'k', 'e'};
        EXPECT_EQ(Write(p->handle, data).status, STATUS_SUCCESS);
        EXPECT_EQ(p->usb->PowerState(), PowerDeviceD0);
        EXPECT_TRUE(InTransfersStartWithReset(p, resumed));
        p->Dev().Send(p->DataIn(), data, usbsim::Terminate::None);
        EXPECT_EQ(Read(p->handle, data.size()), data);
        Close(p);
        Unplug(p);
    }
}

/* In mobile-broadband mode (code 12, UsePortForMBN) both ports answer the sharing interface: the
 * client queries, registers, connects and opens the port, and an application's open is refused. */
TEST_F(OpenCloseTest, InMobileBroadbandModeTheClientHoldsThePortAndApplicationsAreRefused)
{
    ntm::SetOsVersionCode(12);
    for (Build build : {Build::Obex, Build::Hsdp}) {
        SCOPED_TRACE(ServiceOf(build));
        BuildPlug plug;
        plug.build = build;
        plug.Dword(u"UsePortForMBN", 1);
        BuiltPort *p = Plug(plug);
        ASSERT_TRUE(p->Started());
        const LONG_PTR baseline = ntm::DeviceReferenceCount(p->device);
        mbnclient::Client client;
        ASSERT_EQ(client.Query(p->device), STATUS_SUCCESS);
        EXPECT_EQ(client.Register(), SHARING_RESULT_SUCCESS);
        EXPECT_EQ(client.Open(client.Handle()), SHARING_RESULT_SUCCESS);
        EXPECT_EQ(client.connectCalls, 1);
        bool returned = false;
        EXPECT_EQ(qm71test::RunAtPassive([&] { return client.OpenPort(); }, ntm::kSecond, &returned), STATUS_SUCCESS);
        EXPECT_EQ(p->Port()->Fdo->OpenCount, 1u) << "the client holds the port";

        EXPECT_EQ(Open(p), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(RtlGetLastNtStatus(), STATUS_ACCESS_DENIED);
        p->handle = INVALID_HANDLE_VALUE;

        qm71test::RunAtPassive([&] {
            client.ClosePort();
            return STATUS_SUCCESS;
        }, ntm::kSecond, &returned);
        EXPECT_EQ(client.Close(), SHARING_RESULT_SUCCESS);
        client.Dereference();
        EXPECT_EQ(ntm::DeviceReferenceCount(p->device), baseline);
        EXPECT_TRUE(ClassOrVendorRequests(p).empty());
        Unplug(p);
    }
}

}  // namespace
}  // namespace buildtest
