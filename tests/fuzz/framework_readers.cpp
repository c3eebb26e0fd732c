/*
 * Fuzz target: registry values of any type and data through the framework's DWORD, string and
 * parameter-table readers, and arbitrary format strings with well-formed arguments through the
 * formatter. Each input gets a fresh boot of the model, shut down after it, so nothing of one
 * input is left for the next (libFuzzer's leak check stays on); every input must leave nothing
 * behind.
 *
 * Input: the first byte picks the reader; then
 *   readers:   a value type (4 bytes, little-endian), a table entry (1 byte), the value's data;
 *   formatter: a may-grow flag (1 byte), a wide format (2-byte characters up to a zero one),
 *              then the bytes the arguments are drawn from.
 */
#include <framework/framework.h>
#include <ntmodel/model.h>
#include <ntmodel/registry.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

const std::u16string kKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{QM71FUZZ}\\0000";
HANDLE g_key = nullptr;

/* Reads the input front to back; past its end every read gives zeros. */
struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    uint32_t U32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t)Byte() << (8 * i);
        return v;
    }
    size_t Left() const { return at < size ? size - at : 0; }
};

void FuzzReaders(Input &in)
{
    ULONG type = in.U32();
    const ParameterTableEntry &entry = FrameworkParameterTable[in.Byte() % FrameworkParameterCount];
    std::vector<uint8_t> data(in.data + in.at, in.data + in.size);
    ntm::reg::SetValue(kKey, ntm::U16(entry.Name), type, data.data(), data.size());

    ULONG value = 0;
    ORVAUSB_ReadKeyValueDword(g_key, entry.Name, &value);
    PWSTR text = nullptr;
    if (NT_SUCCESS(ORVAUSB_ReadKeyValueString(g_key, entry.Name, &text))) {
        size_t n = 0;
        while (text[n] != 0)
            n++;
        if (n * 2 > data.size() + 1)
            __builtin_trap();
        ExFreePool(text);
    } else if (text != nullptr) {
        __builtin_trap();
    }
    ParameterValue *values = nullptr;
    NTSTATUS status = ORVAUSB_ReadParameterTable(&values, FrameworkParameterTable, FrameworkParameterCount, g_key);
    if (NT_SUCCESS(status) && values[&entry - FrameworkParameterTable].Present != TRUE)
        __builtin_trap();
    if (values != nullptr)
        ExFreePool(values);
    ntm::reg::DeleteValue(kKey, ntm::U16(entry.Name));
}

/* Storage for the arguments of one formatter run, alive until it ends. */
struct ArgumentStore {
    std::deque<std::string> narrow;
    std::deque<std::u16string> wide;
    std::deque<std::vector<uint8_t>> unaligned;
    std::deque<std::vector<ULONGLONG>> slots;
    std::deque<FormatArguments> lists;
};

std::u16string TakeWide(Input &in, size_t max)
{
    std::u16string s;
    while (in.Left() >= 2 && s.size() < max) {
        char16_t c = (char16_t)(in.Byte() | in.Byte() << 8);
        if (c == 0)
            break;
        s.push_back(c);
    }
    return s;
}

const FormatArguments *BuildArguments(Input &in, PCWSTR format, ArgumentStore &store, int depth);

ULONGLONG SlotFor(FormatSlotKind kind, Input &in, ArgumentStore &store, int depth, ULONGLONG *count,
                  const FormatArguments **nested)
{
    switch (kind) {
    case FormatSlotInteger:
        return in.U32();
    case FormatSlotNarrowString:
    case FormatSlotNarrowBuffer: {
        if (in.Byte() % 8 == 0)
            return 0;
        size_t n = in.Byte() % 48;
        std::string s;
        for (size_t i = 0; i < n; i++)
            s.push_back((char)(in.Byte() | 1));
        store.narrow.push_back(s);
        *count = in.Byte() % (n + 1);
        return (ULONGLONG)(ULONG_PTR)store.narrow.back().c_str();
    }
    case FormatSlotWideString:
    case FormatSlotWideBuffer: {
        if (in.Byte() % 8 == 0)
            return 0;
        size_t n = in.Byte() % 48;
        std::u16string s;
        for (size_t i = 0; i < n; i++)
            s.push_back((char16_t)(in.Byte() | 0x100));
        *count = in.Byte() % (n + 1);
        if (in.Byte() & 1) {
            /* At an odd address, as "S" and "B" may get it. */
            std::vector<uint8_t> bytes((s.size() + 1) * 2 + 1, 0);
            memcpy(bytes.data() + 1, s.c_str(), (s.size() + 1) * 2);
            store.unaligned.push_back(bytes);
            return (ULONGLONG)(ULONG_PTR)(store.unaligned.back().data() + 1);
        }
        store.wide.push_back(s);
        return (ULONGLONG)(ULONG_PTR)store.wide.back().c_str();
    }
    case FormatSlotNestedFormat: {
        store.wide.push_back(TakeWide(in, 64));
        PCWSTR inner = reinterpret_cast<PCWSTR>(store.wide.back().c_str());
        *nested = depth < 3 && (in.Byte() & 3) ? BuildArguments(in, inner, store, depth + 1) : nullptr;
        return (ULONGLONG)(ULONG_PTR)inner;
    }
    default:
        return 0;
    }
}

/* A slot list for format, each slot of the kind the format names. */
const FormatArguments *BuildArguments(Input &in, PCWSTR format, ArgumentStore &store, int depth)
{
    FormatSlotKind kinds[32];
    LONG n = ORVAUSB_DescribeFormatArguments(format, kinds, 32);
    if (n < 0)
        return nullptr;
    store.slots.emplace_back((size_t)n, 0);
    std::vector<ULONGLONG> &slots = store.slots.back();
    ULONGLONG count = 0;
    const FormatArguments *nested = nullptr;
    for (LONG i = 0; i < n; i++) {
        if (kinds[i] == FormatSlotCount)
            slots[i] = count;
        else if (kinds[i] == FormatSlotNestedArguments)
            slots[i] = (ULONGLONG)(ULONG_PTR)nested;
        else
            slots[i] = SlotFor(kinds[i], in, store, depth, &count, &nested);
    }
    /* Sometimes fewer slots than the format takes: the engine must refuse, not read past them. */
    ULONG given = (in.Byte() & 7) == 0 && n > 0 ? (ULONG)n - 1 : (ULONG)n;
    store.lists.push_back(FormatArguments{slots.data(), given});
    return &store.lists.back();
}

void FuzzFormatter(Input &in)
{
    bool mayGrow = (in.Byte() & 1) != 0;
    std::u16string format = TakeWide(in, 512);
    PCWSTR wformat = reinterpret_cast<PCWSTR>(format.c_str());
    ArgumentStore store;
    const FormatArguments *arguments = BuildArguments(in, wformat, store, 0);

    WCHAR fixed[40];
    UNICODE_STRING s = {0, 0, nullptr};
    if (!mayGrow) {
        s.Buffer = fixed;
        s.MaximumLength = sizeof fixed;
    }
    NTSTATUS status = ORVAUSB_FormatUnicodeStringArgs(&s, mayGrow ? TRUE : FALSE, wformat, arguments);
    if (s.Length > s.MaximumLength || s.Length / 2 > FORMAT_MAX_CHARS)
        __builtin_trap();
    if (NT_SUCCESS(status) && s.Buffer != nullptr && s.Buffer[s.Length / 2] != 0)
        __builtin_trap();
    if (mayGrow)
        ORVAUSB_FreeUnicodeString(&s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ntm::Boot();
    ntm::reg::CreateKey(kKey);
    if (!NT_SUCCESS(ntm::reg::OpenKeyHandle(kKey, KEY_READ, true, &g_key)))
        __builtin_trap();
    Input in{data, size};
    if (in.Byte() & 1)
        FuzzFormatter(in);
    else
        FuzzReaders(in);
    ZwClose(g_key);
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
