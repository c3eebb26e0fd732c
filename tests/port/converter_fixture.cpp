/*
 * Sets up a port that asks its simulated device for modem lines through a vendor control request.
 * The control handler installed at plug time answers from the fixture's current fields, so a test
 * steers later answers by changing them. Opening and closing share one stored handle, and the
 * request log is filtered by the same two setup fields the handler matches.
 */
#include "converter_fixture.h"

#include <ntmodel/model.h>

namespace porttest {

void ConverterTest::SetUp()
{
    PortTest::SetUp();
    TestPort.IoctlTable[POLL_IOCTL_SLOT] = TestPortGetModemStatus;
    TestPort.StartPoller = TRUE;
}

void ConverterTest::TearDown()
{
    if (ntm::Booted() && ntm::Stops().empty())
        CloseConverter();
    PortTest::TearDown();
}

PDEVICE_OBJECT ConverterTest::PlugConverter(const PortPlug &plug)
{
    device_ = Plug(plug);
    if (device_ == nullptr)
        return nullptr;
    // The handler captures the fixture and reads answer_ and lines_ at each request, so a change
    // made after plugging affects the next poll.
    UsbPortOf(device_)->Dev().SetControlHandler(
        [this](const usbsim::SetupPacket &setup, const usbsim::Bytes &) -> std::optional<usbsim::ControlAnswer> {
            if (setup.bmRequestType != 0xC1 || setup.bRequest != TEST_PORT_MODEM_STATUS_REQUEST)
                return otherAnswer_ ? otherAnswer_(setup) : std::nullopt;
            switch (answer_) {
            case LineAnswer::Lines:
                return usbsim::ControlAnswer::Ack({lines_, 0x00});
            case LineAnswer::Short:
                return usbsim::ControlAnswer::Ack({lines_});
            case LineAnswer::Stall:
                return usbsim::ControlAnswer::Stall();
            case LineAnswer::None:
                break;
            }
            return usbsim::ControlAnswer::NoAnswer();
        });
    return device_;
}

HANDLE ConverterTest::OpenConverter()
{
    handle_ = Open(device_);
    ntm::RunUntilIdle();
    return handle_;
}

void ConverterTest::CloseConverter()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

std::vector<usbsim::LogEntry> ConverterTest::LineRequests() const
{
    std::vector<usbsim::LogEntry> out;
    for (const usbsim::LogEntry &e : usbsim::Log()) {
        if (e.hasSetup && e.setup.bmRequestType == 0xC1 && e.setup.bRequest == TEST_PORT_MODEM_STATUS_REQUEST)
            out.push_back(e);
    }
    return out;
}

const TestPortFinish &ConverterTest::LastFinish() const
{
    // Adding the log size before subtracting one keeps the index in range when FinishCount is 0; a
    // count of size + 1 gives slot 0.
    return TestPort.Finishes[(TestPort.FinishCount + TEST_PORT_FINISH_LOG_SIZE - 1) % TEST_PORT_FINISH_LOG_SIZE];
}

}  // namespace porttest
