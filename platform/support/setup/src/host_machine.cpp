#include <qm71setup/host_machine.h>

#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <w32model/w32sim.h>

namespace qm71setup {

namespace {

const std::u16string kMachine = u"\\Registry\\Machine\\";
const std::u16string kMediaCenter = u"Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
const std::string kHklm = "+ [HKEY_LOCAL_MACHINE\\";

bool Matches(const Kept &k, const std::string &line)
{
    if (line.compare(0, k.line.size(), k.line) != 0)
        return false;
    if (k.mode == Kept::Exact)
        return line.size() == k.line.size();
    if (k.mode == Kept::Tree)
        return true;
    std::string rest = line.substr(k.line.size());
    return !rest.empty() && rest.back() == ']' && rest.find('\\') == std::string::npos;
}

}  // namespace

void PrepareHost()
{
    const bool nineX = !w32::Machine().HasSecurity();
    const char16_t *const classes[][2] = {
        {u"{36FC9E60-C465-11CF-8056-444553540000}", u"USB"},
        {u"{4D36E978-E325-11CE-BFC1-08002BE10318}", u"Ports"},
        {u"{4D36E96D-E325-11CE-BFC1-08002BE10318}", u"Modem"},
    };
    for (const auto &c : classes) {
        std::u16string key = ntm::pnp::ClassRootPath() + u"\\" + (nineX ? c[1] : c[0]);
        ntm::reg::SetString(key, u"Class", c[1]);
    }
    ntm::reg::CreateKey(ntm::pnp::EnumRootPath() + u"\\USB");
    if (nineX) {
        ntm::reg::CreateKey(kMachine + u"System\\CurrentControlSet\\Services\\VxD\\MSTCP");
    } else {
        ntm::reg::SetDword(kMachine + u"System\\CurrentControlSet\\Services\\Tcpip\\Parameters", u"TcpWindowSize",
                           17520);
    }
    ntm::reg::SetString(kMachine + kMediaCenter, u"Ident", u"5.0");
    ntm::reg::SetDword(kMachine + kMediaCenter + u"\\Service", u"UseTelephony", 1);
    ntm::reg::CreateKey(u"\\Registry\\User\\.DEFAULT\\" + kMediaCenter);
    ntm::reg::SetDword(u"\\Registry\\User\\S-1-5-21-1004336348-1177238915-682003330-1003\\" + kMediaCenter,
                       u"EnableTelephonyNotifications", 1);
}

std::vector<Kept> RemovalLeaves()
{
    std::vector<Kept> kept = {{Kept::Exact, kHklm + "Software\\ORVA]", "the company key"}};
    if (w32::Machine().HasSecurity()) {
        kept.push_back({Kept::ChildKeys, kHklm + "System\\CurrentControlSet\\Control\\DeviceClasses\\",
                        "empty interface class keys"});
        kept.push_back({Kept::Exact, kHklm + "Hardware\\DeviceMap\\SerialComm]", "the SERIALCOMM key"});
    } else {
        kept.push_back({Kept::Tree, kHklm + "System\\CurrentControlSet\\Control\\DeviceClasses", "the 9x interfaces"});
        kept.push_back({Kept::Exact, "+ C:\\WINDOWS\\WININIT.BAK", "what the 9x start leaves of wininit.ini"});
    }
    return kept;
}

std::string CutLine(const std::string &line) { return line.substr(0, line.find(" 000000")); }

KeptCheck CheckKept(const std::vector<std::string> &difference, const std::vector<Kept> &kept)
{
    KeptCheck check;
    std::vector<bool> used(kept.size(), false);
    for (const std::string &line : difference) {
        bool named = false;
        for (size_t i = 0; i < kept.size(); i++) {
            if (Matches(kept[i], line))
                named = used[i] = true;
        }
        if (!named)
            check.unnamed.push_back(line);
    }
    for (size_t i = 0; i < kept.size(); i++) {
        if (!used[i])
            check.unused.push_back(&kept[i]);
    }
    return check;
}

}  // namespace qm71setup
