/* Loopback, sink and source of a function's bulk data. */
#include <usbmodel/data_pump.h>

namespace usbsim {

Bytes DataPump::Pattern(size_t length, uint8_t seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; i++)
        b[i] = (uint8_t)((i * 7 + seed + i / 251) & 0xFF);
    return b;
}

void DataPump::Bind(Device *device, uint8_t inEndpoint)
{
    device_ = device;
    in_ = inEndpoint;
}

void DataPump::SetLoopback(Terminate terminate)
{
    mode_ = Mode::Loopback;
    terminate_ = terminate;
}

void DataPump::SetSink(size_t expected)
{
    mode_ = Mode::Sink;
    expected_ = expected;
    sinkCount_ = 0;
    sinkData_.clear();
}

void DataPump::SetSource(size_t total, uint8_t seed)
{
    mode_ = Mode::Source;
    if (device_ != nullptr)
        device_->Send(in_, Pattern(total, seed), Terminate::ZeroLengthIfFull);
}

void DataPump::OnOut(const Bytes &data)
{
    switch (mode_) {
    case Mode::Loopback:
        if (device_ != nullptr && !data.empty())
            device_->Send(in_, data, terminate_);
        break;
    case Mode::Sink:
        sinkCount_ += data.size();
        desc::Append(sinkData_, data);
        break;
    case Mode::Source:
        break;
    }
}

}  // namespace usbsim
