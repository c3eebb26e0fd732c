/* Conversion of wide texts to the ANSI code page. */
#include "uninstall.h"

/* A new ANSI copy of text (CP_ACP), which the caller frees with LocalFree; null for a null text or
 * when the text cannot be converted. */
char *WideToAnsi(const WCHAR *text)
{
    if (text == nullptr)
        return nullptr;
    int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return nullptr;
    char *ansi = static_cast<char *>(LocalAlloc(LPTR, (SIZE_T)size + 1));
    if (ansi == nullptr)
        return nullptr;
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, ansi, size, nullptr, nullptr) == 0) {
        LocalFree(ansi);
        return nullptr;
    }
    return ansi;
}
