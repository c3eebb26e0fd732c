/*
 * Code-page conversions, as every A routine of the model uses them: the machine's ANSI code page
 * (CP_ACP), 932, 1252, 437 and UTF-8, through glibc's iconv. Code page 932 is iconv's "CP932", the
 * Windows table (0x5C stays a backslash, also as the second byte of a double-byte character),
 * not "SHIFT_JIS".
 */
#include "w32internal.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <stdexcept>

namespace w32 {

namespace {

const char *IconvName(UINT codePage)
{
    switch (codePage) {
    case 932: return "CP932";
    case 1252: return "CP1252";
    case 437: return "CP437";
    case CP_UTF8: return "UTF-8";
    default: return nullptr;
    }
}

bool KnownCodePage(UINT codePage) { return IconvName(ResolveCodePage(codePage)) != nullptr; }

/* What an unmappable or invalid byte sequence becomes in wide text (the system's choice for 932). */
char16_t DefaultWideChar(UINT codePage) { return codePage == 932 ? u'\x30FB' : u'?'; }

class Converter {
public:
    Converter(const char *to, const char *from) : cd_(iconv_open(to, from))
    {
        if (cd_ == (iconv_t)-1)
            throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    /* Converts as much of [*in, *in + *left) as it can into out; false at an invalid or
     * unmappable sequence (left where it starts) or at an incomplete one at the end. */
    bool Run(const char **in, size_t *left, std::string *out)
    {
        char buffer[256];
        while (*left > 0) {
            char *dst = buffer;
            size_t room = sizeof buffer;
            char *src = const_cast<char *>(*in);
            size_t r = iconv(cd_, &src, left, &dst, &room);
            *in = src;
            out->append(buffer, (size_t)(dst - buffer));
            if (r == (size_t)-1 && errno != E2BIG)
                return false;
        }
        return true;
    }

private:
    iconv_t cd_;
};

std::u16string WideFromUtf16Le(const std::string &bytes)
{
    std::u16string out(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = (char16_t)((uint8_t)bytes[2 * i] | (uint8_t)bytes[2 * i + 1] << 8);
    return out;
}

std::string Utf16LeFromWide(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text) {
        out.push_back((char)(c & 0xFF));
        out.push_back((char)(c >> 8));
    }
    return out;
}

std::u16string DecodeChecked(const std::string &bytes, UINT codePage, bool *invalid)
{
    UINT cp = ResolveCodePage(codePage);
    Converter convert("UTF-16LE", IconvName(cp));
    std::string out;
    const char *in = bytes.data();
    size_t left = bytes.size();
    if (invalid != nullptr)
        *invalid = false;
    while (!convert.Run(&in, &left, &out)) {
        /* One byte cannot start a character here: it stands for the default character. */
        char16_t d = DefaultWideChar(cp);
        out.push_back((char)(d & 0xFF));
        out.push_back((char)(d >> 8));
        ++in;
        --left;
        if (invalid != nullptr)
            *invalid = true;
    }
    return WideFromUtf16Le(out);
}

std::string EncodeWith(const std::u16string &text, UINT codePage, const std::string &fallback, bool *lossy)
{
    UINT cp = ResolveCodePage(codePage);
    Converter convert(IconvName(cp), "UTF-16LE");
    std::string in16 = Utf16LeFromWide(text);
    std::string out;
    const char *in = in16.data();
    size_t left = in16.size();
    if (lossy != nullptr)
        *lossy = false;
    while (!convert.Run(&in, &left, &out)) {
        /* One character (a surrogate pair counts as one) has no form in the code page. */
        size_t skip = 2;
        uint16_t unit = (uint16_t)((uint8_t)in[0] | (uint8_t)in[1] << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && left >= 4)
            skip = 4;
        out += fallback;
        in += skip;
        left -= skip;
        if (lossy != nullptr)
            *lossy = true;
    }
    return out;
}

}  // namespace

UINT ResolveCodePage(UINT codePage)
{
    if (codePage == CP_ACP || codePage == CP_THREAD_ACP)
        return Machine().ansiCodePage;
    if (codePage == CP_OEMCP)
        return Machine().ansiCodePage == 932 ? 932 : 437;
    return codePage;
}

std::u16string Decode(const std::string &bytes, UINT codePage) { return DecodeChecked(bytes, codePage, nullptr); }

std::string Encode(const std::u16string &text, UINT codePage, bool *lossy)
{
    return EncodeWith(text, codePage, "?", lossy);
}

std::string Utf8(const std::u16string &text) { return Encode(text, CP_UTF8); }
std::u16string FromUtf8(const std::string &text) { return Decode(text, CP_UTF8); }

std::u16string FromAnsiZ(LPCSTR text) { return text == nullptr ? std::u16string() : Decode(text, CP_ACP); }

std::u16string FromWideZ(LPCWSTR text)
{
    std::u16string out;
    for (size_t i = 0; text != nullptr && text[i] != 0; i++)
        out.push_back((char16_t)text[i]);
    return out;
}

size_t CopyOutWide(const std::u16string &text, LPWSTR buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0)
        return 0;
    size_t n = std::min(text.size(), capacity - 1);
    for (size_t i = 0; i < n; i++)
        buffer[i] = (WCHAR)text[i];
    buffer[n] = 0;
    return n;
}

std::u16string UpperAscii16(const std::u16string &text)
{
    std::u16string out = text;
    for (char16_t &c : out)
        if (c >= u'a' && c <= u'z')
            c = (char16_t)(c - u'a' + u'A');
    return out;
}

std::string UpperAscii(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return out;
}

std::string ToAnsi(const std::string &utf8, UINT codePage) { return Encode(FromUtf8(utf8), codePage); }
std::string FromAnsi(const std::string &bytes, UINT codePage) { return Utf8(Decode(bytes, codePage)); }

}  // namespace w32

using namespace w32;

extern "C" {

/* cbMultiByte -1: through the terminator, which is converted too. With MB_ERR_INVALID_CHARS an
 * invalid sequence fails with ERROR_NO_UNICODE_TRANSLATION; otherwise it gives the default
 * character. cchWideChar 0 asks for the size. */
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!KnownCodePage(CodePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = cbMultiByte < 0 ? strlen(lpMultiByteStr) + 1 : (size_t)cbMultiByte;
    bool invalid = false;
    std::u16string wide = DecodeChecked(std::string(lpMultiByteStr, length), CodePage, &invalid);
    if (invalid && (dwFlags & MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (cchWideChar == 0)
        return (int)wide.size();
    if ((size_t)cchWideChar < wide.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t i = 0; i < wide.size(); i++)
        lpWideCharStr[i] = (WCHAR)wide[i];
    return (int)wide.size();
}

/* cchWideChar -1: through the terminator. Characters the code page lacks become lpDefaultChar (or
 * '?') and set *lpUsedDefaultChar; both must be null for UTF-8. cbMultiByte 0 asks for the size. */
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                               int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr) || !KnownCodePage(CodePage) ||
        (ResolveCodePage(CodePage) == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string wide;
    if (cchWideChar < 0)
        wide = FromWideZ(lpWideCharStr) + u'\0';
    else
        for (int i = 0; i < cchWideChar; i++)
            wide.push_back((char16_t)lpWideCharStr[i]);
    bool lossy = false;
    std::string bytes = EncodeWith(wide, CodePage, lpDefaultChar != nullptr ? std::string(1, *lpDefaultChar) : "?", &lossy);
    if (lpUsedDefaultChar != nullptr)
        *lpUsedDefaultChar = lossy ? TRUE : FALSE;
    if (cbMultiByte == 0)
        return (int)bytes.size();
    if ((size_t)cbMultiByte < bytes.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(lpMultiByteStr, bytes.data(), bytes.size());
    return (int)bytes.size();
}

UINT WINAPI GetACP(void) { return Machine().ansiCodePage; }

UINT WINAPI GetOEMCP(void) { return ResolveCodePage(CP_OEMCP); }

/* Code page 932's lead bytes: 0x81 to 0x9F and 0xE0 to 0xFC; the other code pages have none. */
BOOL WINAPI IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar)
{
    if (ResolveCodePage(CodePage) != 932)
        return FALSE;
    return (TestChar >= 0x81 && TestChar <= 0x9F) || (TestChar >= 0xE0 && TestChar <= 0xFC);
}

BOOL WINAPI IsDBCSLeadByte(BYTE TestChar) { return IsDBCSLeadByteEx(CP_ACP, TestChar); }

}  // extern "C"
