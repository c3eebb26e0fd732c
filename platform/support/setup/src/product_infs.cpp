/* The INF files the setup program stand-in installs: the bus driver on the handset, and the three
 * port builds on its functions' child devices. Each installs its driver (AddService on Windows NT,
 * NTMPDriver on 9x), marks its driver key with the product's GUID, and says in "ORVAOptions" that
 * the uninstaller may take it; the bus driver's also sets its host-setting switches. */
#include <qm71setup/setup_program.h>

#include <string>

namespace qm71setup {

namespace {

const char kBusInf[] = R"INF(; The handset's composite USB device.
[Version]
Signature="$Windows NT$"
Class=USB
ClassGUID={36FC9E60-C465-11CF-8056-444553540000}
Provider=%Mfg%
DriverVer=04/01/2010,5.28.0.0
CatalogFile=qm71.cat

[Manufacturer]
%Mfg%=Models,NTamd64

[Models]
%Bus.Desc%=Bus,USB\VID_4D71&PID_0701

[Models.NTamd64]
%Bus.Desc%=Bus,USB\VID_4D71&PID_0701

[Bus]
AddReg=Bus.AddReg,Bus.9x.AddReg

[Bus.NT]
AddReg=Bus.AddReg

[Bus.NT.Services]
AddService=qm71bus,2,Bus.Service

[Bus.AddReg]
HKR,{17164E14-E08E-4801-8468-6F251B600881},,0x10
HKR,,ORVA_TCPWindowSizeFix_MinValue,0x10001,65535
HKR,,ORVA_TcpWindowSize_Override,0x10001,131072
HKR,,ORVA_MCECIDFix,0x10001,6

[Bus.9x.AddReg]
HKR,,DevLoader,,*ntkern
HKR,,NTMPDriver,,qm71bus.sys

[Bus.Service]
DisplayName=%Bus.Desc%
ServiceType=1
StartType=3
ErrorControl=1
ServiceBinary=%12%\qm71bus.sys

[Strings]
Mfg="zo"
Bus.Desc="zo TQ40RX USB Composite Device"
ORVAOptions="uninstallable"
)INF";

/* The port builds' INF: $CLASS$, $GUID$, $SECTION$, $SERVICE$, $ID$ and $DESC$ stand for one row of
 * kPortInfs. */
const char kPortInfTemplate[] = R"INF(; The handset's $DESC$.
[Version]
Signature="$Windows NT$"
Class=$CLASS$
ClassGUID=$GUID$
Provider=%Mfg%
DriverVer=04/01/2010,5.28.0.0
CatalogFile=qm71.cat

[Manufacturer]
%Mfg%=Models,NTamd64

[Models]
%$SECTION$.Desc%=$SECTION$,$ID$

[Models.NTamd64]
%$SECTION$.Desc%=$SECTION$,$ID$

[$SECTION$]
AddReg=$SECTION$.AddReg,$SECTION$.9x.AddReg

[$SECTION$.NT]
AddReg=$SECTION$.AddReg

[$SECTION$.NT.Services]
AddService=$SERVICE$,2,$SECTION$.Service

[$SECTION$.AddReg]
HKR,{17164E14-E08E-4801-8468-6F251B600881},,0x10

[$SECTION$.9x.AddReg]
HKR,,DevLoader,,*ntkern
HKR,,NTMPDriver,,$SERVICE$.sys

[$SECTION$.Service]
DisplayName=%$SECTION$.Desc%
ServiceType=1
StartType=3
ErrorControl=1
ServiceBinary=%12%\$SERVICE$.sys

[Strings]
Mfg="zo"
$SECTION$.Desc="zo TQ40RX USB $DESC$"
ORVAOptions="uninstallable"
)INF";

struct PortInf {
    const char *fileName;
    const char *className;
    const char *classGuid;
    const char *section;
    const char *service;
    const char *hardwareId;
    const char *description;
};

const PortInf kPortInfs[] = {
    /* file name      class    class GUID                                section  service     hardware id                      description */
    {"qm71mdm.inf",   "Modem", "{4D36E96D-E325-11CE-BFC1-08002BE10318}", "Modem", "qm71mdm",  "USB\\Vid_4D71&Pid_0701&Mi_00", "Modem"},
    {"qm71obex.inf",  "Ports", "{4D36E978-E325-11CE-BFC1-08002BE10318}", "Obex",  "qm71obex", "USB\\Vid_4D71&Pid_0701&Mi_02", "OBEX Port"},
    {"qm71hsdp.inf",  "Ports", "{4D36E978-E325-11CE-BFC1-08002BE10318}", "Diag",  "qm71hsdp", "USB\\Vid_4D71&Pid_0701&Mi_04", "Diagnostic Port"},
};

std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string PortInfText(const PortInf &p)
{
    std::string text = kPortInfTemplate;
    text = Replace(text, "$CLASS$", p.className);
    text = Replace(text, "$GUID$", p.classGuid);
    text = Replace(text, "$SECTION$", p.section);
    text = Replace(text, "$SERVICE$", p.service);
    text = Replace(text, "$ID$", p.hardwareId);
    return Replace(text, "$DESC$", p.description);
}

}  // namespace

const std::vector<ProductInf> &ProductInfs()
{
    static std::vector<std::string> texts;
    static std::vector<ProductInf> infs;
    if (infs.empty()) {
        for (const PortInf &p : kPortInfs)
            texts.push_back(PortInfText(p));
        infs.push_back(ProductInf{"qm71bus.inf", kBusInf});
        for (size_t i = 0; i < texts.size(); i++)
            infs.push_back(ProductInf{kPortInfs[i].fileName, texts[i].c_str()});
    }
    return infs;
}

}  // namespace qm71setup
