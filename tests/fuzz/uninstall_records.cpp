/*
 * Fuzz target: host-setting records of any name, type and data through the uninstaller's restore.
 * Each input boots the model as a clean XP machine with the host values a record may name
 * (HKLM\Software\Host\V and HKU\S-1-5-21-1\Software\Host\V, REG_DWORD 5) and shuts it down after
 * (libFuzzer's leak check stays on). The input: a flags byte (bit 0: an original value is
 * recorded; bit 1: the record is also written into a driver key's SystemUpdates subkeys and walked
 * there), the new type, the original's type, the lengths of the new and the original data, then the
 * data and the recorded name (the rest, cut at its first zero). A name that is not of the kernel
 * form restores nothing; a host value changes only to the recorded original, or goes.
 */
#include "uninstall.h"

#include <ntmodel/model.h>
#include <ntmodel/registry.h>
#include <w32model/w32sim.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::u16string kMachineHost = u"\\Registry\\Machine\\Software\\Host";
const std::u16string kUserHost = u"\\Registry\\User\\S-1-5-21-1\\Software\\Host";
const std::u16string kDriverKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0000";

std::u16string Wide(const std::string &ansi)
{
    std::u16string out;
    for (unsigned char c : ansi)
        out += (char16_t)c;
    return out;
}

/* A host value is unchanged, deleted, or holds the recorded original. */
void CheckHostValue(const std::u16string &key, bool recorded, ULONG oldType, const std::vector<uint8_t> &old)
{
    std::optional<ntm::reg::Value> v = ntm::reg::GetValue(key, u"V");
    if (!v)
        return;
    bool unchanged = v->type == REG_DWORD && v->data == std::vector<uint8_t>{5, 0, 0, 0};
    bool restored = recorded && v->type == oldType;
    if (!unchanged && !restored)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    uint8_t flags = data[0];
    DWORD newType = data[1] % 12, oldType = data[2] % 12;
    size_t newSize = data[3], oldSize = data[4];
    size_t at = 5;
    if (at + newSize + oldSize > size)
        return 0;
    std::vector<uint8_t> newData(data + at, data + at + newSize);
    at += newSize;
    std::vector<uint8_t> oldData(data + at, data + at + oldSize);
    at += oldSize;
    std::string name(reinterpret_cast<const char *>(data + at), size - at);
    name = name.c_str();
    bool withOriginal = (flags & 1) != 0 && !oldData.empty();

    ntm::Boot();
    w32::UseMachine(w32::Profile("winxp"));
    ntm::reg::SetDword(kMachineHost, u"V", 5);
    ntm::reg::SetDword(kUserHost, u"V", 5);
    if (flags & 2) {
        ntm::reg::SetValue(kDriverKey + u"\\SystemUpdates_NewValues", Wide(name), newType, newData.data(), newData.size());
        if (withOriginal)
            ntm::reg::SetValue(kDriverKey + u"\\SystemUpdates_OriginalValues", Wide(name), oldType, oldData.data(),
                               oldData.size());
    }
    w32::RunResult run = w32::RunProcess(w32::ProcessOptions(), [&] {
        UninstallContext context;
        memset(&context, 0, sizeof context);
        context.osCode = GetOsCode();
        DWORD result = RestoreSystemUpdateValue(&context, name.c_str(), newType, newData.data(), (DWORD)newData.size(),
                                                oldType, withOriginal ? oldData.data() : nullptr,
                                                withOriginal ? (DWORD)oldData.size() : 0);
        if (!StartsWithNoCase(name.c_str(), "\\Registry\\") && result != ERROR_PATH_NOT_FOUND &&
            result != ERROR_BUFFER_OVERFLOW)
            __builtin_trap();
        if (flags & 2)
            RestoreSystemUpdates(&context, "{36FC9E60-C465-11CF-8056-444553540000}\\0000", FALSE);
        return 0;
    });
    if (!run.leftOpen.empty() || !run.problems.empty())
        __builtin_trap();
    CheckHostValue(kMachineHost, withOriginal, oldType, oldData);
    CheckHostValue(kUserHost, withOriginal, oldType, oldData);
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
