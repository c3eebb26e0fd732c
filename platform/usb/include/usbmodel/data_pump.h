/*
 * The plain data side of a function's bulk pair: loopback (every OUT transfer comes back
 * on IN), sink (OUT data is counted and kept) or source (a given number of pattern
 * bytes is offered on IN).
 */
#pragma once

#include <usbmodel/device.h>

namespace usbsim {

class DataPump {
public:
    enum class Mode { Loopback, Sink, Source };

    /* OUT data comes back on IN; as a stream (no zero-length packet) unless told otherwise. */
    void SetLoopback(Terminate terminate = Terminate::None);
    /* OUT data is consumed; expected (0: any) is what Complete() waits for. */
    void SetSink(size_t expected = 0);
    /* total bytes of Pattern(total, seed) are queued on IN, ended by a short or zero-length packet. */
    void SetSource(size_t total, uint8_t seed = 0);

    Mode mode() const { return mode_; }
    size_t SinkCount() const { return sinkCount_; }
    const Bytes &SinkData() const { return sinkData_; }
    bool Complete() const { return expected_ != 0 && sinkCount_ >= expected_; }

    /* Deterministic test data: byte i is (i * 7 + seed + i / 251) & 0xFF. */
    static Bytes Pattern(size_t length, uint8_t seed = 0);

    /* For the owning function. */
    void Bind(Device *device, uint8_t inEndpoint);
    void OnOut(const Bytes &data);

private:
    Mode mode_ = Mode::Loopback;
    Terminate terminate_ = Terminate::None;
    Device *device_ = nullptr;
    uint8_t in_ = 0;
    size_t expected_ = 0;
    size_t sinkCount_ = 0;
    Bytes sinkData_;
};

}  // namespace usbsim
