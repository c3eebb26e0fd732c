/* The INF files the setup program stand-in installs: the bus driver on the handset, and the three
 * port builds on its functions' child devices. Each installs its driver (AddService on Windows NT,
 * NTMPDriver on 9x), marks its driver key with the product's GUID, and says in "ORVAOptions" that
 * the uninstaller may take it; the bus driver's also sets its host-setting switches. */
#include <qm71setup/setup_program.h>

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

const char kModemInf[] = R"INF(; The handset's modem port.
[Version]
Signature="$Windows NT$"
Class=Modem
ClassGUID={4D36E96D-E325-11CE-BFC1-08002BE10318}
Provider=%Mfg%
DriverVer=04/01/2010,5.28.0.0
CatalogFile=qm71.cat

[Manufacturer]
%Mfg%=Models,NTamd64

[Models]
%Modem.Desc%=Modem,USB\Vid_4D71&Pid_0701&Mi_00

[Models.NTamd64]
%Modem.Desc%=Modem,USB\Vid_4D71&Pid_0701&Mi_00

[Modem]
AddReg=Modem.AddReg,Modem.9x.AddReg

[Modem.NT]
AddReg=Modem.AddReg

[Modem.NT.Services]
AddService=qm71mdm,2,Modem.Service

[Modem.AddReg]
HKR,{17164E14-E08E-4801-8468-6F251B600881},,0x10

[Modem.9x.AddReg]
HKR,,DevLoader,,*ntkern
HKR,,NTMPDriver,,qm71mdm.sys

[Modem.Service]
DisplayName=%Modem.Desc%
ServiceType=1
StartType=3
ErrorControl=1
ServiceBinary=%12%\qm71mdm.sys

[Strings]
Mfg="zo"
Modem.Desc="zo TQ40RX USB Modem"
ORVAOptions="uninstallable"
)INF";

const char kObexInf[] = R"INF(; The handset's OBEX port.
[Version]
Signature="$Windows NT$"
Class=Ports
ClassGUID={4D36E978-E325-11CE-BFC1-08002BE10318}
Provider=%Mfg%
DriverVer=04/01/2010,5.28.0.0
CatalogFile=qm71.cat

[Manufacturer]
%Mfg%=Models,NTamd64

[Models]
%Obex.Desc%=Obex,USB\Vid_4D71&Pid_0701&Mi_02

[Models.NTamd64]
%Obex.Desc%=Obex,USB\Vid_4D71&Pid_0701&Mi_02

[Obex]
AddReg=Obex.AddReg,Obex.9x.AddReg

[Obex.NT]
AddReg=Obex.AddReg

[Obex.NT.Services]
AddService=qm71obex,2,Obex.Service

[Obex.AddReg]
HKR,{17164E14-E08E-4801-8468-6F251B600881},,0x10

[Obex.9x.AddReg]
HKR,,DevLoader,,*ntkern
HKR,,NTMPDriver,,qm71obex.sys

[Obex.Service]
DisplayName=%Obex.Desc%
ServiceType=1
StartType=3
ErrorControl=1
ServiceBinary=%12%\qm71obex.sys

[Strings]
Mfg="zo"
Obex.Desc="zo TQ40RX USB OBEX Port"
ORVAOptions="uninstallable"
)INF";

const char kDiagInf[] = R"INF(; The handset's diagnostic serial port.
[Version]
Signature="$Windows NT$"
Class=Ports
ClassGUID={4D36E978-E325-11CE-BFC1-08002BE10318}
Provider=%Mfg%
DriverVer=04/01/2010,5.28.0.0
CatalogFile=qm71.cat

[Manufacturer]
%Mfg%=Models,NTamd64

[Models]
%Diag.Desc%=Diag,USB\Vid_4D71&Pid_0701&Mi_04

[Models.NTamd64]
%Diag.Desc%=Diag,USB\Vid_4D71&Pid_0701&Mi_04

[Diag]
AddReg=Diag.AddReg,Diag.9x.AddReg

[Diag.NT]
AddReg=Diag.AddReg

[Diag.NT.Services]
AddService=qm71hsdp,2,Diag.Service

[Diag.AddReg]
HKR,{17164E14-E08E-4801-8468-6F251B600881},,0x10

[Diag.9x.AddReg]
HKR,,DevLoader,,*ntkern
HKR,,NTMPDriver,,qm71hsdp.sys

[Diag.Service]
DisplayName=%Diag.Desc%
ServiceType=1
StartType=3
ErrorControl=1
ServiceBinary=%12%\qm71hsdp.sys

[Strings]
Mfg="zo"
Diag.Desc="zo TQ40RX USB Diagnostic Port"
ORVAOptions="uninstallable"
)INF";

}  // namespace

const std::vector<ProductInf> &ProductInfs()
{
    static const std::vector<ProductInf> infs = {
        /* file name       text */
        {"qm71bus.inf",    kBusInf},
        {"qm71mdm.inf",    kModemInf},
        {"qm71obex.inf",   kObexInf},
        {"qm71hsdp.inf",   kDiagInf},
    };
    return infs;
}

}  // namespace qm71setup
