/*
 * A port whose personality learns its modem lines as a converter's does: slot 25 is
 * TestPortGetModemStatus (a vendor IN request for the lines), its open starts the status poller,
 * and the simulated device answers that request with the lines the test sets, or with a short
 * answer, a stall or no answer at all.
 */
#pragma once

#include "port_fixture.h"

namespace porttest {

/* How the simulated device answers the modem-status request. */
enum class LineAnswer { Lines, Short, Stall, None };

/* One period of the poller as the virtual clock runs it: 50 ms, then the next clock tick. */
constexpr LONGLONG kPollPeriod = 50 * ntm::kMillisecond;
constexpr LONGLONG kClockTick = 156250;

class ConverterTest : public PortTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Plugs the port and gives its device the answer of the modem-status request. */
    PDEVICE_OBJECT PlugConverter(const PortPlug &plug = PortPlug());
    /* Opens device_ (handle_); the open starts the poller. */
    HANDLE OpenConverter();
    void CloseConverter();

    /* The modem-status requests the device has received (the poller's and the application's). */
    std::vector<usbsim::LogEntry> LineRequests() const;
    /* The latest finishing of the modem-status request. */
    const TestPortFinish &LastFinish() const;

    /* The device's answer to any other control request (nullopt: the device's own). */
    std::function<std::optional<usbsim::ControlAnswer>(const usbsim::SetupPacket &)> otherAnswer_;
    LineAnswer answer_ = LineAnswer::Lines;
    uint8_t lines_ = 0;   /* SERIAL_MSR_* bits answered in byte 0 */
    PDEVICE_OBJECT device_ = nullptr;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace porttest
