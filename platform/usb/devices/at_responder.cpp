/*
 * The modem's AT-command responder: OUT bytes are assembled into CR-terminated commands,
 * one bounded line at a time; each is answered from the test's script, the built-in commands
 * or with ERROR, in verbose form (CR LF around every line), with the echo of the command when
 * echo is on, cut into separate IN writes at the script's split points.
 */
#include <usbmodel/cdc_modem.h>

#include <ntmodel/model.h>

#include <algorithm>
#include <cctype>

namespace usbsim {

namespace {

std::string Upper(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        c = (char)std::toupper((unsigned char)c);
    return out;
}

bool CommandMatches(const std::string &pattern, const std::string &command)
{
    std::string p = Upper(pattern), c = Upper(command);
    if (!p.empty() && p.back() == '*')
        return c.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0;
    return p == c;
}

struct BuiltIn {
    const char *command;
    const char *information;   // one information line, or null
};

const BuiltIn kBuiltIns[] = {
    {"AT", nullptr},
    {"ATZ", nullptr},
    {"AT&F", nullptr},
    {"ATV1", nullptr},
    {"ATQ0", nullptr},
    {"ATE0", nullptr},
    {"ATE1", nullptr},
    {"ATI", "QM71 Handset Modem"},
    {"AT+CGMI", "QM71"},
    {"AT+CGMM", "QM71 Handset"},
    {"AT+CGMR", "1.00"},
    {"AT+CGSN", "0123456789"},
};

}  // namespace

void AtResponder::On(const std::string &command, const AtReply &reply, int times)
{
    scripts_.push_back(Scripted{command, reply, times});
}

AtReply AtResponder::ReplyFor(const std::string &command)
{
    for (Scripted &s : scripts_) {
        if (!CommandMatches(s.command, command) || (s.times >= 0 && s.used >= s.times))
            continue;
        s.used++;
        return s.reply;
    }
    for (const BuiltIn &b : kBuiltIns) {
        if (Upper(command) == b.command)
            return b.information != nullptr ? AtReply::Info({b.information}) : AtReply::Ok();
    }
    return AtReply::Error();
}

void AtResponder::Receive(const Bytes &data)
{
    for (uint8_t byte : data) {
        if (byte == '\r') {
            std::string command;
            command.swap(pending_);
            commands_.push_back(command);
            AtReply reply = overlong_ ? AtReply::Error() : ReplyFor(command);
            overlong_ = false;
            Answer(command, reply);
        } else if (byte == '\n' && pending_.empty()) {
            continue;
        } else if (pending_.size() < kMaxCommandLine) {
            pending_.push_back((char)byte);
        } else {
            overlong_ = true;
        }
    }
}

void AtResponder::Answer(const std::string &command, const AtReply &reply)
{
    if (reply.silent)
        return;
    std::string bytes = echo ? command + "\r" : std::string();
    std::string upper = Upper(command);
    if (upper == "ATE0")
        echo = false;
    else if (upper == "ATE1")
        echo = true;
    if (!reply.raw.empty()) {
        bytes += reply.raw;
    } else {
        for (const std::string &line : reply.lines)
            bytes += "\r\n" + line + "\r\n";
        if (!reply.result.empty())
            bytes += "\r\n" + reply.result + "\r\n";
    }
    Emit(bytes, reply.splits, reply.delay, reply.splitGap);
    if (reply.enterDataMode && enterData_)
        enterData_();
}

void AtResponder::Unsolicited(const std::string &line, const std::vector<size_t> &splits)
{
    Emit("\r\n" + line + "\r\n", splits, 0, 0);
}

void AtResponder::SendRaw(const std::string &bytes, const std::vector<size_t> &splits) { Emit(bytes, splits, 0, 0); }

void AtResponder::Emit(const std::string &bytes, const std::vector<size_t> &splits, LONGLONG delay, LONGLONG gap)
{
    sent_ += bytes;
    std::vector<size_t> cuts;
    for (size_t s : splits) {
        if (s > 0 && s < bytes.size())
            cuts.push_back(s);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.push_back(bytes.size());
    size_t from = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
        Bytes piece(bytes.begin() + (long)from, bytes.begin() + (long)cuts[i]);
        from = cuts[i];
        LONGLONG at = delay + (LONGLONG)i * gap;
        auto output = output_;
        if (at == 0) {
            if (output)
                output(piece);
        } else {
            ntm::ScheduleDeviceEvent(ntm::Now() + at, [output, piece] {
                if (output)
                    output(piece);
            });
        }
    }
}

}  // namespace usbsim
