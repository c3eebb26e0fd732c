/* GUIDs in registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". */
#include "uninstall.h"

#include <string.h>

namespace {

constexpr size_t kGuidTextLength = 38;

/* The value of count hexadecimal digits at text, or false at a character that is not one. */
bool ReadHex(const char *text, int count, DWORD *value)
{
    *value = 0;
    for (int i = 0; i < count; i++) {
        int digit = HexDigitValue(text[i]);
        if (digit > 15)
            return false;
        *value = *value << 4 | (DWORD)digit;
    }
    return true;
}

}  // namespace

/* 38 characters, braces first and last, dashes at positions 9, 14, 19 and 24. */
BOOL IsGuidStringSyntax(const char *text)
{
    return strlen(text) == kGuidTextLength && text[0] == '{' && text[37] == '}' && text[9] == '-' &&
           text[14] == '-' && text[19] == '-' && text[24] == '-';
}

/* 0 to 15 for a hexadecimal digit of either case, 16 for any other character. */
int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 16;
}

/* Data1, Data2 and Data3 from the first three groups, Data4 from the last two, most significant
 * digit first; the GUID is written only when the whole text parses. */
GUID *ParseGuidString(GUID *guid, const char *text)
{
    if (guid == nullptr || text == nullptr || !IsGuidStringSyntax(text))
        return nullptr;
    GUID parsed;
    DWORD value;
    if (!ReadHex(text + 1, 8, &value))
        return nullptr;
    parsed.Data1 = value;
    if (!ReadHex(text + 10, 4, &value))
        return nullptr;
    parsed.Data2 = (WORD)value;
    if (!ReadHex(text + 15, 4, &value))
        return nullptr;
    parsed.Data3 = (WORD)value;
    for (int i = 0; i < 8; i++) {
        const char *digits = i < 2 ? text + 20 + 2 * i : text + 25 + 2 * (i - 2);
        if (!ReadHex(digits, 2, &value))
            return nullptr;
        parsed.Data4[i] = (BYTE)value;
    }
    *guid = parsed;
    return guid;
}

BOOL StringToGuid(const char *text, GUID *guid) { return ParseGuidString(guid, text) != nullptr; }
