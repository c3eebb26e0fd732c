/* Texts: conversion of wide texts to the ANSI code page, and the comparisons, case changes and
 * path pieces the planning and the removal share. ANSI texts may hold double-byte characters of
 * the code page: their second byte is never taken for a letter or a backslash. */
#include "uninstall.h"

#include <stdio.h>
#include <string.h>

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

bool IsLeadByte(const char *p) { return IsDBCSLeadByte((BYTE)*p) && p[1] != 0; }

/* Compares the first n bytes of a and b (n = -1: up to the end of a), letters without regard to case. */
bool SameNoCase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; n == (size_t)-1 ? a[i] != 0 : i < n; i++) {
        if (IsLeadByte(a + i)) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1])
                return false;
            i++;
            continue;
        }
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

}  // namespace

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

void LowerText(char *text)
{
    for (char *p = text; *p != 0; p++) {
        if (IsLeadByte(p))
            p++;
        else
            *p = LowerAscii(*p);
    }
}

void UpperText(char *text)
{
    for (char *p = text; *p != 0; p++) {
        if (IsLeadByte(p))
            p++;
        else
            *p = UpperAscii(*p);
    }
}

BOOL EqualNoCase(const char *a, const char *b) { return strlen(a) == strlen(b) && SameNoCase(a, b, (size_t)-1); }

BOOL StartsWithNoCase(const char *text, const char *prefix)
{
    size_t length = strlen(prefix);
    return strnlen(text, length) == length && SameNoCase(prefix, text, length);
}

const char *FindLastBackslash(const char *path)
{
    const char *last = nullptr;
    for (const char *p = path; *p != 0; p++) {
        if (IsLeadByte(p))
            p++;
        else if (*p == '\\')
            last = p;
    }
    return last;
}

const char *FileNamePart(const char *path)
{
    const char *slash = FindLastBackslash(path);
    return slash != nullptr ? slash + 1 : path;
}

BOOL JoinPath(char *out, size_t size, const char *folder, const char *name)
{
    int length = snprintf(out, size, "%s\\%s", folder, name);
    if (length < 0 || (size_t)length >= size) {
        out[0] = 0;
        return FALSE;
    }
    return TRUE;
}

/* The path with its text from the last '.' on replaced by ".pnf"; FALSE (and an empty text) for a
 * path without a '.' or one that does not fit. */
BOOL PnfCompanion(char *out, size_t size, const char *path)
{
    const char *dot = strrchr(path, '.');
    out[0] = 0;
    if (dot == nullptr)
        return FALSE;
    int length = snprintf(out, size, "%.*s.pnf", (int)(dot - path), path);
    if (length < 0 || (size_t)length >= size) {
        out[0] = 0;
        return FALSE;
    }
    return TRUE;
}

BOOL ContainsText(const char *text, const char *part) { return strstr(text, part) != nullptr; }
