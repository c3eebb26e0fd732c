/*
 * The two vendor USB-to-serial converters: a KLSI converter (vendor interface with a bulk pair and
 * an interrupt IN; line settings, lines and flow control as vendor requests; a register file behind
 * request 0xFF; all data in length-prefixed 64-byte frames) and a UART bridge (vendor interface with
 * exactly a bulk pair of plain data; the UART's settings, properties, lines and status as vendor
 * requests). Each records the vendor requests it receives and moves its serial side's data through
 * a data pump.
 */
#pragma once

#include <usbmodel/data_pump.h>
#include <usbmodel/device.h>

#include <map>
#include <set>
#include <vector>

namespace usbsim {

/* One vendor request as the converter received it. */
struct VendorRequest {
    uint8_t bmRequestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    Bytes data;   /* OUT data */
};

struct KlsiOptions {
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 2;
    uint8_t endpoints = 3;             /* 3: bulk IN, bulk OUT, interrupt IN; 2: without the interrupt */
    uint16_t packetSize = 64;
    bool register046ASet = true;       /* 0x046A starts at 0xC024FFFF (else 0x00000000) */
};

/* One SET_DATA block the converter accepted. */
struct KlsiLineSettings {
    uint8_t rateCode = 0;
    uint8_t wordLength = 0;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
};

class KlsiConverter : public Function {
public:
    static constexpr uint8_t kSetData = 1;
    static constexpr uint8_t kStatus = 2;
    static constexpr uint8_t kLineState = 3;
    static constexpr uint8_t kFlow = 5;
    static constexpr uint8_t kRegister = 0xFF;
    static constexpr uint16_t kFrameBytes = 64;
    static constexpr uint16_t kFrameData = 62;

    /* How request 2 is answered: the line bits, no byte at all, or a stall. */
    enum class StatusAnswer { Lines, Empty, Stall };

    explicit KlsiConverter(const KlsiOptions &options = KlsiOptions());
    void Describe(desc::Config &config, Numbering &numbering) override;
    std::optional<ControlAnswer> Control(const SetupPacket &setup, const Bytes &out) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;

    uint8_t Interface() const { return iface_; }
    uint8_t DataIn() const { return in_; }
    uint8_t DataOut() const { return out_; }
    uint8_t InterruptIn() const { return interrupt_; }

    /* The register file behind request 0xFF, and registers whose reads and writes stall, or whose
     * reads answer fewer than 4 bytes. */
    std::map<uint16_t, uint32_t> &Registers() { return registers_; }
    std::set<uint16_t> &FailingRegisters() { return failing_; }
    std::set<uint16_t> &ShortRegisters() { return short_; }

    /* Request 2: byte 0 bits 4 to 7 (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80). */
    uint8_t lines = 0;
    StatusAnswer statusAnswer = StatusAnswer::Lines;
    /* Requests that stall (by bRequest). */
    std::set<uint8_t> stalling;

    /* Every vendor request, in order; the SET_DATA blocks; the wValues of requests 3 and 5; the
     * malformed SET_DATA blocks (length byte not 5, or not 5 bytes). */
    const std::vector<VendorRequest> &Requests() const { return requests_; }
    const std::vector<KlsiLineSettings> &LineSettings() const { return settings_; }
    std::vector<uint16_t> ValuesOf(uint8_t request) const;
    size_t BadSetData() const { return badSetData_; }

    /* OUT transfers whose length is no multiple of 64 or with a frame header above 62. */
    size_t BadOutTransfers() const { return badOut_; }
    /* Data offered on IN in one frame per transfer (at most 2 packets each). */
    void SendFramed(const Bytes &data);
    /* Packets on the IN pipe exactly as given (malformed frames, zero-length transfers). */
    void SendRawPackets(const std::vector<Bytes> &packets);

    DataPump &Data() { return pump_; }

private:
    std::optional<ControlAnswer> RegisterRequest(const SetupPacket &setup, const Bytes &out);

    KlsiOptions options_;
    uint8_t iface_ = 0, in_ = 0, out_ = 0, interrupt_ = 0;
    std::map<uint16_t, uint32_t> registers_;
    std::set<uint16_t> failing_;
    std::set<uint16_t> short_;
    std::vector<VendorRequest> requests_;
    std::vector<KlsiLineSettings> settings_;
    size_t badSetData_ = 0;
    size_t badOut_ = 0;
    DataPump pump_;
};

struct UartBridgeOptions {
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0;
    uint16_t packetSize = 64;
};

class UartBridge : public Function {
public:
    static constexpr uint8_t kEnable = 0x00;
    static constexpr uint8_t kBaudDivisor = 0x01;
    static constexpr uint8_t kLineControl = 0x03;
    static constexpr uint8_t kBreak = 0x05;
    static constexpr uint8_t kImmediateChar = 0x06;
    static constexpr uint8_t kModemControl = 0x07;
    static constexpr uint8_t kModemStatus = 0x08;
    static constexpr uint8_t kXon = 0x09;
    static constexpr uint8_t kXoff = 0x0A;
    static constexpr uint8_t kProperties = 0x0F;
    static constexpr uint8_t kCommStatus = 0x10;
    static constexpr uint8_t kReset = 0x11;
    static constexpr uint8_t kPurge = 0x12;
    static constexpr uint8_t kFlowControl = 0x13;
    static constexpr uint8_t kLsrMstInsert = 0x15;
    static constexpr uint8_t kSpecialChars = 0x19;
    /* The bridge's clock: divisor = (kClock / rate + 1) >> 1. */
    static constexpr uint32_t kClock = 7372800;

    explicit UartBridge(const UartBridgeOptions &options = UartBridgeOptions());
    void Describe(desc::Config &config, Numbering &numbering) override;
    std::optional<ControlAnswer> Control(const SetupPacket &setup, const Bytes &out) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;

    uint8_t Interface() const { return iface_; }
    uint8_t DataIn() const { return in_; }
    uint8_t DataOut() const { return out_; }

    /* Request 0x0F: the SERIAL_COMMPROP it answers (at most the asked length). */
    Bytes properties;
    /* Request 0x10: its 19-byte answer cut or padded to this length. */
    Bytes commStatus;
    size_t commStatusLength = 19;
    /* Request 0x08: the raw status byte. */
    uint8_t modemStatus = 0x30;
    /* Divisors request 0x01 refuses with a stall; requests that stall. */
    std::set<uint16_t> refusedDivisors;
    std::set<uint8_t> stalling;

    /* A SERIAL_COMMPROP of 64 bytes: MaxBaud as a rate, MaxRxQueue, SettableBaud, SettableData and
     * SettableStopParity as given, the other fields plain. */
    static Bytes CommProp(uint32_t maxBaudRate, uint32_t maxRxQueue, uint32_t settableBaud, uint16_t settableData,
                          uint16_t settableStopParity);
    /* A 19-byte communication status answer. */
    static Bytes CommStatus(uint32_t errors, uint32_t holdReasons, uint32_t inQueue, uint32_t outQueue, uint8_t eof,
                            uint8_t waitForImmediate);

    const std::vector<VendorRequest> &Requests() const { return requests_; }
    std::vector<VendorRequest> RequestsOf(uint8_t request) const;
    void ClearRequests() { requests_.clear(); }

    DataPump &Data() { return pump_; }

private:
    UartBridgeOptions options_;
    uint8_t iface_ = 0, in_ = 0, out_ = 0;
    std::vector<VendorRequest> requests_;
    DataPump pump_;
};

}  // namespace usbsim
