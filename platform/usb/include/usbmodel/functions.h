/*
 * The handset's other functions: the OBEX function (a CDC OBEX communication interface
 * with Header, OBEX and Union descriptors, whose data interface has no endpoints in
 * setting 0 and a bulk pair in setting 1) and the diagnostic-serial function (a CDC
 * Mobile Direct Line Model interface carrying its GUID, with the bulk pair on the
 * interface itself). Both answer no class requests and move data through a data pump.
 */
#pragma once

#include <usbmodel/data_pump.h>
#include <usbmodel/device.h>

namespace usbsim {

struct ObexOptions {
    uint16_t bcdCDC = 0x0110;
    uint16_t dataPacketSize = 0;    // 0: 64 at full speed, 512 at high speed
    std::u16string interfaceString;
};

class ObexFunction : public Function {
public:
    explicit ObexFunction(const ObexOptions &options = ObexOptions());
    void Describe(desc::Config &config, Numbering &numbering) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;

    uint8_t CommInterface() const { return comm_; }
    uint8_t DataInterface() const { return data_; }
    uint8_t DataIn() const { return in_; }
    uint8_t DataOut() const { return out_; }
    DataPump &Data() { return pump_; }

private:
    ObexOptions options_;
    uint8_t comm_ = 0, data_ = 0, in_ = 0, out_ = 0;
    DataPump pump_;
};

/* The GUID of the diagnostic-serial MDLM function as it stands in the descriptor's bGUID:
 * {CC9F29C2-89D4-6640-892B-10C341DD98A9}. */
extern const uint8_t kDiagnosticMdlmGuid[16];
/* The GUID of an MCPC handset's MDLM descriptor as it stands in bGUID:
 * {496AB098-9EB0-9648-9446-D99A28CA4E5D}. */
extern const uint8_t kMcpcMdlmGuid[16];

struct DiagSerialOptions {
    uint16_t bcdCDC = 0x0110;
    uint16_t dataPacketSize = 0;
    const uint8_t *guid = kDiagnosticMdlmGuid;
    std::u16string interfaceString;
    bool mdlmDetail = true;         // an MDLM detail descriptor follows the MDLM descriptor
};

class DiagSerialFunction : public Function {
public:
    explicit DiagSerialFunction(const DiagSerialOptions &options = DiagSerialOptions());
    void Describe(desc::Config &config, Numbering &numbering) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;

    uint8_t Interface() const { return iface_; }
    uint8_t DataIn() const { return in_; }
    uint8_t DataOut() const { return out_; }
    DataPump &Data() { return pump_; }

private:
    DiagSerialOptions options_;
    uint8_t iface_ = 0, in_ = 0, out_ = 0;
    DataPump pump_;
};

}  // namespace usbsim
