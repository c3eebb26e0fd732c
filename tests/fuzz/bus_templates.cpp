/*
 * Fuzz target: arbitrary identifier templates and keyword values through the bus driver's
 * template expansion, and arbitrary value data (of any type) through its scenario-string reader
 * and the bus build's DWORD path reader, a string read being expanded as a template in turn.
 * Each input gets a fresh boot of the model with one root device whose driver key holds the
 * values, shut down after it, so nothing of one input is left for the next (libFuzzer's leak
 * check stays on). Every input must leave nothing behind; an expansion that succeeds ends in a
 * NUL inside its buffer, a string read ends within its value, a failed read changes nothing.
 *
 * Input: a flags byte (bits 0-1: the string value's type REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ
 * or REG_BINARY; bit 2: the DWORD value's type REG_BINARY instead of REG_DWORD; bit 3: all
 * eleven keywords known, else eight; bit 4: the values at the driver key's root instead of a
 * scenario subkey), the template's length in characters (1 byte) and its characters (2 bytes
 * each), eleven keyword values (a length byte, modulo 16, and the characters), the string
 * value's length in bytes (1 byte) and data, then the DWORD value's data.
 */
#include <bus.h>
#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const ULONG kStringTypes[4] = {REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, REG_BINARY};
const char16_t *const kScenarioKey = u"\\Scenarios\\Scenario_3\\ifc_02";
constexpr ULONG kUntouched = 0xA5A5A5A5;

struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::u16string Wide(size_t chars)
    {
        std::u16string s;
        for (size_t i = 0; i < chars; i++)
            s.push_back((char16_t)(Byte() | Byte() << 8));
        return s;
    }
    std::vector<uint8_t> Bytes(size_t count)
    {
        std::vector<uint8_t> b;
        for (size_t i = 0; i < count && at < size; i++)
            b.push_back(Byte());
        return b;
    }
};

NTSTATUS FuzzEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

/* Expands a template (its text up to its first NUL) and checks the result's end. */
void Expand(const IdTemplateKeyword *keywords, ULONG known, PCWSTR text)
{
    UNICODE_STRING out = {0, 0, nullptr};
    NTSTATUS status = ORVACDCBUS_ExpandIdTemplate(&out, keywords, known, text);
    if (out.Length > out.MaximumLength || out.Length / 2 > FORMAT_MAX_CHARS)
        __builtin_trap();
    if (NT_SUCCESS(status) && (out.Buffer == nullptr || out.Length + 2 > out.MaximumLength || out.Buffer[out.Length / 2] != 0))
        __builtin_trap();
    ORVAUSB_FreeUnicodeString(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ntm::Boot();
    Input in{data, size};
    const uint8_t flags = in.Byte();
    std::u16string templateText = in.Wide(in.Byte());
    std::vector<std::u16string> values;
    for (int k = 0; k < IdKeywordCount; k++)
        values.push_back(in.Wide(in.Byte() % 16));
    std::vector<uint8_t> stringData = in.Bytes(in.Byte());
    std::vector<uint8_t> dwordData = in.Bytes(8);

    IdTemplateKeyword keywords[IdKeywordCount];
    for (int k = 0; k < IdKeywordCount; k++) {
        keywords[k].Name = IdKeywordNames[k];
        keywords[k].Value.Buffer = reinterpret_cast<PWSTR>(values[k].data());
        keywords[k].Value.Length = keywords[k].Value.MaximumLength = (USHORT)(values[k].size() * 2);
    }
    const ULONG known = (flags & 8) ? IdKeywordCount : ID_KEYWORDS_ALWAYS;
    Expand(keywords, known, reinterpret_cast<PCWSTR>(templateText.c_str()));

    /* A device with a driver key: a root device bound to a driver without AddDevice. */
    ntm::pnp::BindDriver(u"ROOT\\QM71FUZZ", "qm71fuzz", FuzzEntry);
    PDEVICE_OBJECT pdo = ntm::pnp::AddRootDevice(u"ROOT\\QM71FUZZ\\0000", {u"ROOT\\QM71FUZZ"});
    const std::u16string driverKey = pdo != nullptr ? ntm::pnp::DriverKeyPath(pdo) : u"";
    if (driverKey.empty())
        __builtin_trap();
    const bool atRoot = (flags & 16) != 0;
    const std::u16string key = atRoot ? driverKey : driverKey + kScenarioKey;
    const PCWSTR stringPath = atRoot ? L"HardwareIdList" : L"Scenarios\\Scenario_3\\ifc_02\\HardwareIdList";
    const PCWSTR dwordPath = atRoot ? L"DisableIfc" : L"Scenarios\\Scenario_3\\ifc_02\\DisableIfc";
    ntm::reg::SetValue(key, u"HardwareIdList", kStringTypes[flags & 3], stringData.data(), stringData.size());
    ntm::reg::SetValue(key, u"DisableIfc", (flags & 4) ? REG_BINARY : REG_DWORD, dwordData.data(), dwordData.size());

    PWSTR text = nullptr;
    if (NT_SUCCESS(ORVACDCBUS_ReadScenarioString(pdo, stringPath, &text))) {
        size_t n = 0;
        while (text[n] != 0)
            n++;
        if (n * 2 > stringData.size())
            __builtin_trap();
        Expand(keywords, known, text);
        ExFreePool(text);
    } else if (text != nullptr) {
        __builtin_trap();
    }
    ULONG value = kUntouched;
    if (!NT_SUCCESS(ORVAUSB_ReadDeviceRegistryPathDword(pdo, dwordPath, &value)) && value != kUntouched)
        __builtin_trap();

    if (!NT_SUCCESS(ntm::pnp::RemoveRootDevice(pdo)))
        __builtin_trap();
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
