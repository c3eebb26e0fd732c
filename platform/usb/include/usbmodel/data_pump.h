/*
 * The plain data side of a function's bulk pair: loopback (every OUT transfer comes back
 * on IN), sink (OUT data is counted and digested, and kept unless told otherwise) or source
 * (a given number of pattern bytes is offered on IN); and the digest that long runs keep in
 * place of the data.
 */
#pragma once

#include <usbmodel/device.h>

namespace usbsim {

/* A 64-bit digest of a byte stream that does not depend on how the stream is cut: adding
 * "ab" then "c" gives the same value as adding "abc". Not cryptographic; cheap per byte. */
class DataDigest {
public:
    void Add(const uint8_t *data, size_t length);
    void Add(const Bytes &data) { Add(data.data(), data.size()); }
    /* The digest of everything added so far (the bytes of a last partial word included). */
    uint64_t Value() const;
    uint64_t Length() const { return length_; }

    static uint64_t Of(const Bytes &data);

private:
    void Mix(uint64_t word)
    {
        state_ ^= word;
        state_ *= 0xFF51AFD7ED558CCDull;
        state_ ^= state_ >> 32;
    }
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
    uint64_t length_ = 0;
    uint64_t partial_ = 0;    // bytes of the word being filled, little-endian
    unsigned partialBytes_ = 0;
};

class DataPump {
public:
    enum class Mode { Loopback, Sink, Source };

    /* OUT data comes back on IN; as a stream (no zero-length packet) unless told otherwise. */
    void SetLoopback(Terminate terminate = Terminate::None);
    /* OUT data is consumed, counted and digested; expected (0: any) is what Complete() waits for.
     * With keepData false (long runs) the data itself is not kept, so memory stays bounded. */
    void SetSink(size_t expected = 0, bool keepData = true);
    /* total bytes of Pattern(total, seed) are queued on IN, ended by a short or zero-length packet. */
    void SetSource(size_t total, uint8_t seed = 0);
    /* The given bytes are queued on IN, ended as terminate says. */
    void SetSource(const Bytes &data, Terminate terminate = Terminate::ZeroLengthIfFull);

    Mode mode() const { return mode_; }
    size_t SinkCount() const { return sinkCount_; }
    const Bytes &SinkData() const { return sinkData_; }   // empty unless the sink keeps data
    uint64_t SinkDigest() const { return sinkDigest_.Value(); }
    bool Complete() const { return expected_ != 0 && sinkCount_ >= expected_; }

    /* Deterministic test data: byte i is (i * 7 + seed + i / 251) & 0xFF. */
    static Bytes Pattern(size_t length, uint8_t seed = 0);

    /* For the owning function. */
    void Bind(Device *device, uint8_t inEndpoint);
    /* What the pump offers on IN goes through writer instead (a function that frames its data). */
    void SetInWriter(std::function<void(const Bytes &, Terminate)> writer) { writer_ = std::move(writer); }
    void OnOut(const Bytes &data);

private:
    Mode mode_ = Mode::Loopback;
    Terminate terminate_ = Terminate::None;
    void Offer(const Bytes &data, Terminate terminate);

    Device *device_ = nullptr;
    uint8_t in_ = 0;
    std::function<void(const Bytes &, Terminate)> writer_;
    size_t expected_ = 0;
    size_t sinkCount_ = 0;
    bool keepData_ = true;
    Bytes sinkData_;
    DataDigest sinkDigest_;
};

}  // namespace usbsim
