/*
 * The CDC abstract-control modem function: a communication interface (Header, Call
 * Management, ACM and Union descriptors, an interrupt IN endpoint for SERIAL_STATE and
 * NETWORK_CONNECTION notifications) and a data interface (bulk IN and OUT, optionally
 * behind alternate settings); the ACM class requests; the MCPC vendor requests of a
 * handset when enabled; modem lines driven by the test;
 * and, on the data pipes, an AT-command responder with a script or a plain data mode.
 */
#pragma once

#include <usbmodel/data_pump.h>
#include <usbmodel/device.h>

#include <wdm.h>

#include <optional>
#include <string>
#include <vector>

namespace usbsim {

/* How the modem answers one AT command. */
struct AtReply {
    std::vector<std::string> lines;   // information lines, each sent as CR LF <line> CR LF
    std::string result = "OK";        // the final result code; empty: none
    std::string raw;                  // when not empty: these bytes instead of lines and result
    bool silent = false;              // no answer and no echo at all
    std::vector<size_t> splits;       // offsets in the whole answer (echo included) where it is cut
    LONGLONG delay = 0;               // virtual time before the answer
    LONGLONG splitGap = 0;            // virtual time between the cut pieces
    bool enterDataMode = false;       // after the answer, OUT data goes to the data pump

    static AtReply Ok() { return AtReply(); }
    static AtReply Error()
    {
        AtReply r;
        r.result = "ERROR";
        return r;
    }
    static AtReply Info(std::vector<std::string> lines, std::string result = "OK")
    {
        AtReply r;
        r.lines = std::move(lines);
        r.result = std::move(result);
        return r;
    }
    static AtReply Silence()
    {
        AtReply r;
        r.silent = true;
        return r;
    }
    static AtReply Raw(std::string bytes)
    {
        AtReply r;
        r.raw = std::move(bytes);
        return r;
    }
};

/* Assembles OUT bytes into CR-terminated commands and answers each from its script:
 * scripted commands first (exact text, ignoring letter case; a trailing '*' matches a
 * prefix), then the built-in ones (AT, ATZ, AT&F, ATE0/ATE1 echo, ATV1, ATI, AT+CGMI,
 * AT+CGMM, AT+CGMR, AT+CGSN), and "ERROR" for anything else. It keeps at most one line of
 * kMaxCommandLine bytes: the rest of a longer line is dropped and the line answered "ERROR". */
class AtResponder {
public:
    static constexpr size_t kMaxCommandLine = 512;

    bool echo = true;

    /* times: how many commands the reply serves (-1: all); later scripts of the same
     * command take over when an earlier one is used up. */
    void On(const std::string &command, const AtReply &reply, int times = -1);
    /* An unsolicited line ("\r\n<line>\r\n") now, cut at splits. */
    void Unsolicited(const std::string &line, const std::vector<size_t> &splits = {});
    /* Bytes exactly as given, cut at splits. */
    void SendRaw(const std::string &bytes, const std::vector<size_t> &splits = {});
    /* Every command received, in order, without its CR. */
    const std::vector<std::string> &Commands() const { return commands_; }
    /* What the modem sent, all answers concatenated. */
    const std::string &Sent() const { return sent_; }

    /* For the modem. */
    void SetOutput(std::function<void(const Bytes &)> output) { output_ = std::move(output); }
    void SetEnterDataMode(std::function<void()> enter) { enterData_ = std::move(enter); }
    void Receive(const Bytes &data);

private:
    struct Scripted {
        std::string command;
        AtReply reply;
        int times;
        int used = 0;
    };
    AtReply ReplyFor(const std::string &command);
    void Answer(const std::string &command, const AtReply &reply);
    void Emit(const std::string &bytes, const std::vector<size_t> &splits, LONGLONG delay, LONGLONG gap);

    std::vector<Scripted> scripts_;
    std::vector<std::string> commands_;
    std::string pending_;
    bool overlong_ = false;   // the line being assembled passed kMaxCommandLine
    std::string sent_;
    std::function<void(const Bytes &)> output_;
    std::function<void()> enterData_;
};

/* How the modem answers one MCPC link or mode request: a confirmation on the notification pipe
 * after a delay, none at all, or a stall of the request itself. */
struct McpcAnswer {
    enum class Kind { Confirm, Never, Stall };
    Kind kind = Kind::Confirm;
    LONGLONG delay = 0;   // virtual time between the request and its confirmation

    static McpcAnswer After(LONGLONG delay) { return McpcAnswer{Kind::Confirm, delay}; }
    static McpcAnswer NoConfirmation() { return McpcAnswer{Kind::Never, 0}; }
    static McpcAnswer Stall() { return McpcAnswer{Kind::Stall, 0}; }
};

/* The MCPC vendor requests of a handset modem. */
struct McpcOptions {
    bool enabled = false;                          // off: vendor requests are not answered (stall)
    Bytes handshake{'Q', 'M', '7', '1'};           // the start-up handshake's answer (0xFE): kMcpcHandshakeAnswer
    std::optional<uint8_t> bytePadding = 0x01;     // the byte-padding query's answer (0x81); none: stall
    McpcAnswer link;                               // operational link (0x62)
    McpcAnswer release;                            // link release (0x63)
    McpcAnswer mode;                               // mode (0x60)
    /* Once byte padding is confirmed (0x81 answered 1), IN data the modem sends whose length
     * modulo the packet size is 1 or 2 ends with DE AD BE EF. */
    bool receiveTrailer = false;
};

/* The handshake answer of an MCPC handset. After it answered so, the modem takes OUT data as the
 * host pads it: groups FF FF d1 d2, a last single byte as FF FF d. */
extern const Bytes kMcpcHandshakeAnswer;
/* The trailer of byte-padded IN data. */
extern const Bytes kMcpcReceiveTrailer;

/* One MCPC request the modem received, in order. */
struct McpcRequest {
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    Bytes data;
};

struct CdcModemOptions {
    uint8_t subClass = 0x02;             // abstract control model
    uint8_t protocol = 0x01;             // AT commands
    uint16_t bcdCDC = 0x0110;
    uint8_t acmCapabilities = 0x07;      // comm feature, line coding and state, break
    uint8_t callManagementCapabilities = 0x01;
    bool callManagement = true;
    bool unionDescriptor = true;
    uint16_t notificationPacketSize = 16;
    uint8_t notificationInterval = 0;    // bInterval; 0: 16 ms at the device's speed (16, or 8 at high speed)
    uint16_t dataPacketSize = 0;         // 0: 64 at full speed, 512 at high speed (any size for interrupt)
    bool interruptData = false;          // the data pair as interrupt endpoints instead of bulk
    uint8_t dataInterval = 1;            // their bInterval when they are interrupt endpoints
    bool dataAlternates = false;         // data interface: setting 0 without endpoints, 1 with the pair
    std::u16string interfaceString;      // iInterface of the communication interface
    std::vector<Bytes> extraDescriptors; // further class-specific descriptors after the Union
    bool acm = true;                     // the ACM descriptor
    McpcOptions mcpc;
};

/* Presets: an ACM modem that is an MCPC handset (MDLM descriptor with the MCPC GUID and an MDLM
 * Detail descriptor whose control and data capabilities allow the MCPC features and byte
 * padding), and a modem of the MCPC vendor subclass 0x88 (a mode list of type 0x44, subtype
 * 0x12, and its ACM descriptor). Both answer the MCPC requests. */
CdcModemOptions McpcAcmModemOptions();
CdcModemOptions McpcVendorModemOptions();

/* CDC request and notification codes. */
constexpr uint8_t kCdcSendEncapsulatedCommand = 0x00;
constexpr uint8_t kCdcGetEncapsulatedResponse = 0x01;
constexpr uint8_t kCdcSetCommFeature = 0x02;
constexpr uint8_t kCdcGetCommFeature = 0x03;
constexpr uint8_t kCdcClearCommFeature = 0x04;
constexpr uint8_t kCdcSetLineCoding = 0x20;
constexpr uint8_t kCdcGetLineCoding = 0x21;
constexpr uint8_t kCdcSetControlLineState = 0x22;
constexpr uint8_t kCdcSendBreak = 0x23;
constexpr uint8_t kCdcNetworkConnection = 0x00;
constexpr uint8_t kCdcResponseAvailable = 0x01;
constexpr uint8_t kCdcSerialState = 0x20;

/* MCPC vendor requests and notifications. */
constexpr uint8_t kMcpcOperationalLink = 0x62;
constexpr uint8_t kMcpcLinkRelease = 0x63;
constexpr uint8_t kMcpcMode = 0x60;
constexpr uint8_t kMcpcHandshake = 0xFE;
constexpr uint8_t kMcpcStop = 0xFF;
constexpr uint8_t kMcpcBytePadding = 0x81;
constexpr uint8_t kMcpcStatusNotification = 0x30;
constexpr uint8_t kMcpcConfirmation = 0x31;
constexpr uint8_t kMcpcIgnoredNotification = 0x32;

/* SERIAL_STATE bits. */
constexpr uint16_t kSerialStateDcd = 0x0001;     // bRxCarrier
constexpr uint16_t kSerialStateDsr = 0x0002;     // bTxCarrier
constexpr uint16_t kSerialStateBreak = 0x0004;
constexpr uint16_t kSerialStateRing = 0x0008;
constexpr uint16_t kSerialStateFraming = 0x0010;
constexpr uint16_t kSerialStateParity = 0x0020;
constexpr uint16_t kSerialStateOverrun = 0x0040;

class CdcAcmModem : public Function {
public:
    explicit CdcAcmModem(const CdcModemOptions &options = CdcModemOptions());

    void Describe(desc::Config &config, Numbering &numbering) override;
    std::optional<ControlAnswer> Control(const SetupPacket &setup, const Bytes &out) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;
    void OnConfigured(bool configured) override;

    /* What it owns, once the device is built. */
    uint8_t CommInterface() const { return comm_; }
    uint8_t DataInterface() const { return data_; }
    uint8_t NotifyEndpoint() const { return notify_; }
    uint8_t DataIn() const { return in_; }
    uint8_t DataOut() const { return out_; }

    /* What the host has set. */
    const Bytes &LineCoding() const { return lineCoding_; }
    ULONG BaudRate() const;
    uint16_t ControlLineState() const { return controlLines_; }
    bool Dtr() const { return (controlLines_ & 1) != 0; }
    bool Rts() const { return (controlLines_ & 2) != 0; }
    const std::vector<uint16_t> &ControlLineHistory() const { return controlHistory_; }
    const std::vector<uint16_t> &Breaks() const { return breaks_; }
    uint16_t CommFeature(uint16_t selector) const;
    const std::vector<Bytes> &EncapsulatedCommands() const { return encapsulated_; }

    /* Modem lines: SERIAL_STATE is sent when the bitmap changes (Send... always sends). */
    void SetSerialState(uint16_t bitmap);
    uint16_t SerialState() const { return serialState_; }
    void SendSerialState(uint16_t bitmap);
    void SendNetworkConnection(bool connected);
    void SendResponseAvailable();
    void SendNotification(const Bytes &raw);
    /* A vendor notification (bmRequestType 0xC1) of the communication interface, without data:
     * 0x30 and 0x32 on demand; the modem sends 0x31 itself to confirm a request. */
    void SendMcpcNotification(uint8_t code, uint16_t value = 0);

    /* MCPC: every request received, the link and mode the host set (by an accepted request),
     * and the confirmations sent. */
    const std::vector<McpcRequest> &McpcRequests() const { return mcpcRequests_; }
    bool LinkActive() const { return linkActive_; }
    uint16_t Link() const { return link_; }
    uint8_t Mode() const { return mode_; }
    int Confirmations() const { return confirmations_; }
    McpcOptions &Mcpc() { return options_.mcpc; }
    /* OUT data is taken as padded groups (from a handshake answered with kMcpcHandshakeAnswer to
     * the stop request); the groups it could not decode; byte padding confirmed. */
    bool DecodesPadding() const { return decodePadding_; }
    int MalformedPaddingGroups() const { return malformedGroups_; }
    bool TrailerOn() const { return trailerOn_; }
    /* Data on the data IN endpoint as the modem sends its answers: with the trailer when due. */
    void SendData(const Bytes &data);

    AtResponder &At() { return at_; }
    DataPump &Data() { return pump_; }
    bool InDataMode() const { return dataMode_; }
    void SetDataMode(bool on) { dataMode_ = on; }

private:
    CdcModemOptions options_;
    uint8_t comm_ = 0, data_ = 0, notify_ = 0, in_ = 0, out_ = 0;
    Bytes lineCoding_{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};   // 9600 8N1
    uint16_t controlLines_ = 0;
    std::vector<uint16_t> controlHistory_;
    std::vector<uint16_t> breaks_;
    uint16_t abstractState_ = 0;
    uint16_t countrySetting_ = 0;
    std::vector<Bytes> encapsulated_;
    uint16_t serialState_ = 0;
    AtResponder at_;
    DataPump pump_;
    bool dataMode_ = false;
    std::vector<McpcRequest> mcpcRequests_;
    bool linkActive_ = false;
    uint16_t link_ = 0;
    uint8_t mode_ = 0;
    int confirmations_ = 0;
    bool decodePadding_ = false;
    int malformedGroups_ = 0;
    bool trailerOn_ = false;

    std::optional<ControlAnswer> McpcControl(const SetupPacket &setup, const Bytes &out);
    Bytes Unpad(const Bytes &data);
    ControlAnswer Confirm(const McpcAnswer &answer);
};

}  // namespace usbsim
