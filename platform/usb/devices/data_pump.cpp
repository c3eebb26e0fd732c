/* Loopback, sink and source of a function's bulk data, and the stream digest. */
#include <usbmodel/data_pump.h>

#include <cstring>

namespace usbsim {

void DataDigest::Add(const uint8_t *data, size_t length)
{
    length_ += length;
    size_t i = 0;
    while (i < length && partialBytes_ != 0) {
        partial_ |= (uint64_t)data[i++] << (8 * partialBytes_);
        if (++partialBytes_ == 8) {
            Mix(partial_);
            partial_ = 0;
            partialBytes_ = 0;
        }
    }
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        memcpy(&word, data + i, sizeof word);   /* the bytes in little-endian order, as below */
#else
        word = 0;
        for (unsigned b = 0; b < 8; b++)
            word |= (uint64_t)data[i + b] << (8 * b);
#endif
        Mix(word);
    }
    for (; i < length; i++)
        partial_ |= (uint64_t)data[i] << (8 * partialBytes_++);
}

uint64_t DataDigest::Value() const
{
    DataDigest last = *this;
    last.Mix(last.partial_ ^ ((uint64_t)last.partialBytes_ << 56));
    last.Mix(length_);
    return last.state_;
}

uint64_t DataDigest::Of(const Bytes &data)
{
    DataDigest d;
    d.Add(data);
    return d.Value();
}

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

void DataPump::SetSink(size_t expected, bool keepData)
{
    mode_ = Mode::Sink;
    expected_ = expected;
    keepData_ = keepData;
    sinkCount_ = 0;
    sinkData_.clear();
    sinkDigest_ = DataDigest();
}

void DataPump::SetSource(size_t total, uint8_t seed) { SetSource(Pattern(total, seed)); }

void DataPump::SetSource(const Bytes &data, Terminate terminate)
{
    mode_ = Mode::Source;
    Offer(data, terminate);
}

void DataPump::Offer(const Bytes &data, Terminate terminate)
{
    if (writer_)
        writer_(data, terminate);
    else if (device_ != nullptr)
        device_->Send(in_, data, terminate);
}

void DataPump::OnOut(const Bytes &data)
{
    switch (mode_) {
    case Mode::Loopback:
        if (!data.empty())
            Offer(data, terminate_);
        break;
    case Mode::Sink:
        sinkCount_ += data.size();
        sinkDigest_.Add(data);
        if (keepData_)
            desc::Append(sinkData_, data);
        break;
    case Mode::Source:
        break;
    }
}

}  // namespace usbsim
