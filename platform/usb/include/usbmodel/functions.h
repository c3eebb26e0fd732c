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

#include <memory>
#include <optional>
#include <vector>

namespace usbsim {

struct ObexOptions {
    uint16_t bcdCDC = 0x0110;
    bool header = true;                      // the Header descriptor comes first
    std::optional<uint16_t> dataPacketSize;  // none: 64 at full speed, 512 at high speed
    uint8_t dataType = desc::kBulk;          // transfer type of the data endpoints in setting 1
    uint8_t subordinates = 1;                // data interfaces the Union names (each with the two settings)
    bool notification = false;               // an interrupt IN endpoint on the communication interface
    std::u16string interfaceString;
};

class ObexFunction : public Function {
public:
    explicit ObexFunction(const ObexOptions &options = ObexOptions());
    void Describe(desc::Config &config, Numbering &numbering) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;

    uint8_t CommInterface() const { return comm_; }
    uint8_t DataInterface() const { return data_; }   // the first one the Union names
    uint8_t DataIn() const { return in_; }
    uint8_t DataOut() const { return out_; }
    uint8_t Notification() const { return notification_; }   // 0 without one
    DataPump &Data() { return pump_; }

private:
    ObexOptions options_;
    uint8_t comm_ = 0, data_ = 0, in_ = 0, out_ = 0, notification_ = 0;
    DataPump pump_;
};

/* The GUID of the diagnostic-serial MDLM function as it stands in the descriptor's bGUID:
 * {CC9F29C2-89D4-6640-892B-10C341DD98A9}. */
extern const uint8_t kDiagnosticMdlmGuid[16];
/* The GUID of an MCPC handset's MDLM descriptor as it stands in bGUID:
 * {496AB098-9EB0-9648-9446-D99A28CA4E5D}. */
extern const uint8_t kMcpcMdlmGuid[16];

struct DiagSerialOptions {
    uint8_t subClass = 0x0A;                 // of the interface
    bool header = true;
    uint16_t bcdCDC = 0x0110;
    std::optional<uint16_t> dataPacketSize;  // none: 64 at full speed, 512 at high speed
    const uint8_t *guid = kDiagnosticMdlmGuid;
    std::u16string interfaceString;
    bool mdlmDetail = true;         // an MDLM detail descriptor follows the MDLM descriptor
    /* Malformed MDLM descriptors: cut to 20 bytes (followed by a 169-byte class-specific
     * descriptor, so that the byte after it is the GUID's last byte, 0xA9), or complete but last
     * in the configuration and one byte past wTotalLength. */
    bool mdlmCut = false;
    bool mdlmPastTotalLength = false;
    bool interruptIn = false;       // the IN endpoint is an interrupt endpoint
    bool secondIn = false;          // a second IN endpoint comes before the OUT endpoint
    uint8_t unionSubordinates = 0;  // data interfaces (with a bulk pair each) a Union names; 0: no Union
};

class DiagSerialFunction : public Function {
public:
    explicit DiagSerialFunction(const DiagSerialOptions &options = DiagSerialOptions());
    void Describe(desc::Config &config, Numbering &numbering) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;

    uint8_t Interface() const { return iface_; }
    /* The data interfaces the Union names, in order. */
    const std::vector<uint8_t> &UnionInterfaces() const { return union_; }
    uint8_t DataIn() const { return in_; }
    uint8_t DataOut() const { return out_; }
    DataPump &Data() { return pump_; }

private:
    DiagSerialOptions options_;
    uint8_t iface_ = 0, in_ = 0, out_ = 0;
    std::vector<uint8_t> union_;
    DataPump pump_;
};

/* A device of this one function and no other, with this vendor and product id: a function driver
 * binds it without the bus driver. Full speed unless told. */
std::shared_ptr<Device> MakeSingleFunctionDevice(std::shared_ptr<Function> function, uint16_t vendorId,
                                                 uint16_t productId, Speed speed = Speed::Full);

}  // namespace usbsim
