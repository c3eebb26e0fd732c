/* The CDC modem personality's modem status: SERIAL_STATE and NETWORK_CONNECTION notifications of
 * a simulated CDC modem as the application sees them (GetCommModemStatus, WaitCommEvent). */
#include "modem_fixture.h"

namespace porttest {
namespace {

using CdcStatusTest = ModemTest;

constexpr ULONG kLineEvents = EV_CTS | EV_DSR | EV_RING | EV_RLSD;

/* The lines read from a SERIAL_STATE bitmap: DCD, DSR and RI from bits 0, 1 and 3, CTS always on;
 * each change ends a pending WaitCommEvent with the lines that changed. */
TEST_F(CdcStatusTest, SerialStateSetsTheLinesAndEndsAWait)
{
    PDEVICE_OBJECT device = Plug();
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    usbsim::CdcAcmModem &modem = ModemOf(device);
    EXPECT_EQ(ModemStatus(h) & 0xF0, (DWORD)(MS_CTS_ON | MS_DSR_ON)) << "the start reports CTS and DSR on";
    ASSERT_TRUE(SetCommMask(h, kLineEvents));
    const struct {
        uint16_t bitmap;
        DWORD status;
        DWORD events;
    } steps[] = {
        {0x0003, 0xB0, EV_RLSD},
        {0x0008, 0x50, EV_DSR | EV_RING | EV_RLSD},
        {0x0074, 0x10, EV_RING},   /* break, framing, parity and overrun are ignored */
        {0x000B, 0xF0, EV_DSR | EV_RING | EV_RLSD},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.bitmap);
        std::unique_ptr<PendingRequest> wait = Start(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, sizeof(ULONG));
        EXPECT_FALSE(wait->Done());
        modem.SendSerialState(s.bitmap);
        ntm::AdvanceTime(50 * ntm::kMillisecond);
        ASSERT_TRUE(wait->Done());
        EXPECT_EQ(wait->Status(), STATUS_SUCCESS);
        ULONG events = 0;
        memcpy(&events, wait->output.data(), sizeof events);
        EXPECT_EQ(events, s.events);
        EXPECT_EQ(ModemStatus(h), s.status);
    }
    CloseHandle(h);
}

/* With EnableCR10011 bit 31 CTS follows the network connection (DSR as the start set it, RI and
 * DCD off) and the write time-out retries once; without it NETWORK_CONNECTION changes nothing. */
TEST_F(CdcStatusTest, NetworkConnectionDrivesCtsOnlyUnderTheSetting)
{
    for (ULONG setting : {0x80000000u, 0u}) {
        SCOPED_TRACE(setting);
        PDEVICE_OBJECT device = Plug(PortPlug().Dword(u"EnableCR10011", setting));
        HANDLE h = Open(device);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Port(device)->WriteTimeoutRetriesLeft, setting ? 1u : 0u);
        usbsim::CdcAcmModem &modem = ModemOf(device);
        modem.SendSerialState(0x0001);
        ntm::AdvanceTime(50 * ntm::kMillisecond);
        EXPECT_EQ(ModemStatus(h), (DWORD)(MS_CTS_ON | MS_RLSD_ON));
        modem.SendNetworkConnection(false);
        ntm::AdvanceTime(50 * ntm::kMillisecond);
        EXPECT_EQ(ModemStatus(h), setting ? (DWORD)MS_DSR_ON : (DWORD)(MS_CTS_ON | MS_RLSD_ON));
        modem.SendNetworkConnection(true);
        ntm::AdvanceTime(50 * ntm::kMillisecond);
        EXPECT_EQ(ModemStatus(h), setting ? (DWORD)(MS_CTS_ON | MS_DSR_ON) : (DWORD)(MS_CTS_ON | MS_RLSD_ON));
        CloseHandle(h);
        Unplug(device);
    }
}

/* RESPONSE_AVAILABLE is taken and nothing is fetched. */
TEST_F(CdcStatusTest, AResponseAvailableFetchesNothing)
{
    PDEVICE_OBJECT device = Plug();
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const size_t before = ClassRequests(device).size();
    ModemOf(device).SendResponseAvailable();
    ntm::AdvanceTime(50 * ntm::kMillisecond);
    EXPECT_EQ(ClassRequests(device).size(), before);
    CloseHandle(h);
}

}  // namespace
}  // namespace porttest
