/*
 * INF files, as SetupAPI reads them: sections ("[name]", sections of one name merged in order),
 * lines of an optional key before the first '=' and comma-separated fields, ';' comments, quoted
 * texts ("" for a quote), '\' at the end of a line joining the next one, and %strkey% replaced
 * from the [Strings] section (%% is a percent sign; an unknown key stays as it is). A file is ANSI
 * text in the machine's code page, or UTF-16LE with its byte-order mark. An INF_STYLE_WIN4 file
 * needs a [Version] section whose Signature is "$Windows NT$", "$Chicago$" or "$Windows 95$".
 * The parser works on a copy of the file and never reads past it.
 */
#include "w32internal.h"

#include <setupapi.h>

#include <cstring>

namespace w32 {

namespace inf {

namespace {

constexpr size_t kMaxSectionName = 255;

struct Cursor {
    const std::u16string &text;
    size_t pos = 0;
    bool AtEnd() const { return pos >= text.size(); }
    char16_t Peek() const { return AtEnd() ? 0 : text[pos]; }
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == 0x1A; }

std::u16string TrimBlanks(const std::u16string &s)
{
    size_t first = 0, last = s.size();
    while (first < last && IsBlank(s[first]))
        first++;
    while (last > first && IsBlank(s[last - 1]))
        last--;
    return s.substr(first, last - first);
}

/* One token of a line: its text with quotes removed, and whether any of it was quoted (a quoted
 * text keeps its blanks). */
struct Token {
    std::u16string text;
    bool quoted = false;
    size_t trailingBlanks = 0;   // unquoted blanks at its end, trimmed away
};

/* The physical lines of the text (a line feed ends one; a carriage return before it is dropped). */
std::vector<std::u16string> SplitLines(const std::u16string &text)
{
    std::vector<std::u16string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) {
            if (start < text.size())
                lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

/* Reads one physical line's tokens: with allowKey, the first token is the key when an unquoted '='
 * follows it (*hasKey); the others are fields. *continued is set when the line ends in an unquoted
 * '\' (the next physical line joins it). */
void Tokenize(const std::u16string &line, bool allowKey, std::vector<Token> *tokens, bool *hasKey, bool *continued)
{
    *hasKey = false;
    Token current;
    bool inQuotes = false, any = false;
    *continued = false;
    auto finish = [&] {
        std::u16string t = current.text;
        size_t trailing = current.trailingBlanks;
        if (trailing > t.size())
            trailing = t.size();
        current.text = t.substr(0, t.size() - trailing);
        tokens->push_back(current);
        current = Token();
    };
    for (size_t i = 0; i < line.size(); i++) {
        char16_t c = line[i];
        if (inQuotes) {
            if (c == u'"' && i + 1 < line.size() && line[i + 1] == u'"') {
                current.text += u'"';
                i++;
            } else if (c == u'"') {
                inQuotes = false;
            } else {
                current.text += c;
            }
            current.trailingBlanks = 0;
            continue;
        }
        if (c == u';')
            break;
        if (c == u'"') {
            inQuotes = true;
            current.quoted = true;
            any = true;
            continue;
        }
        if (c == u'\\') {
            size_t j = i + 1;
            while (j < line.size() && IsBlank(line[j]))
                j++;
            if (j == line.size() || line[j] == u';') {
                *continued = true;
                break;
            }
        }
        if (c == u'=' && allowKey && !*hasKey && tokens->empty()) {
            *hasKey = true;
            finish();
            continue;
        }
        if (c == u',') {
            finish();
            any = true;
            continue;
        }
        if (IsBlank(c)) {
            if (!current.text.empty() || current.quoted) {
                current.text += c;
                current.trailingBlanks++;
            }
            continue;
        }
        current.text += c;
        current.trailingBlanks = 0;
        any = true;
    }
    if (any || !current.text.empty() || !tokens->empty() || *hasKey)
        finish();
}

/* %strkey% replaced from the strings table, %% by a percent sign. */
std::u16string Substitute(const std::u16string &text, const std::map<std::u16string, std::u16string> &strings)
{
    std::u16string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != u'%') {
            out += text[i];
            continue;
        }
        size_t close = text.find(u'%', i + 1);
        if (close == std::u16string::npos) {
            out += text.substr(i);
            break;
        }
        std::u16string name = text.substr(i + 1, close - i - 1);
        if (name.empty()) {
            out += u'%';
        } else {
            auto it = strings.find(UpperAscii16(name));
            out += it != strings.end() ? it->second : text.substr(i, close - i + 1);
        }
        i = close;
    }
    return out;
}

}  // namespace

std::u16string DecodeInfText(const std::string &bytes)
{
    if (bytes.size() >= 2 && (uint8_t)bytes[0] == 0xFF && (uint8_t)bytes[1] == 0xFE) {
        std::u16string out;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            out += (char16_t)((uint8_t)bytes[i] | (uint8_t)bytes[i + 1] << 8);
        return out;
    }
    return Decode(bytes, CP_ACP);
}

DWORD Parse(const std::string &bytes, File *out, UINT *errorLine)
{
    *out = File();
    if (errorLine != nullptr)
        *errorLine = 0;
    std::vector<std::u16string> physical = SplitLines(DecodeInfText(bytes));
    struct RawLine {
        std::vector<Token> tokens;
        bool hasKey;
        UINT number;
    };
    std::vector<std::pair<std::u16string, std::vector<RawLine>>> raw;   // sections in file order
    for (size_t n = 0; n < physical.size(); n++) {
        std::u16string trimmed = TrimBlanks(physical[n]);
        if (!trimmed.empty() && trimmed[0] == u'[') {
            size_t close = trimmed.find(u']');
            if (close == std::u16string::npos) {
                if (errorLine != nullptr)
                    *errorLine = (UINT)n + 1;
                return ERROR_BAD_SECTION_NAME_LINE;
            }
            std::u16string name = TrimBlanks(trimmed.substr(1, close - 1));
            if (name.size() > kMaxSectionName) {
                if (errorLine != nullptr)
                    *errorLine = (UINT)n + 1;
                return ERROR_SECTION_NAME_TOO_LONG;
            }
            raw.push_back({name, {}});
            continue;
        }
        RawLine line{{}, false, (UINT)n + 1};
        std::u16string text = physical[n];
        bool continued = true;
        while (continued) {
            std::vector<Token> part;
            bool first = line.tokens.empty(), keyFound = false;
            Tokenize(text, first, &part, &keyFound, &continued);
            if (first && keyFound)
                line.hasKey = true;
            /* A continued line goes on with its last field. */
            if (!line.tokens.empty() && !part.empty()) {
                line.tokens.back().text += part.front().text;
                part.erase(part.begin());
            }
            line.tokens.insert(line.tokens.end(), part.begin(), part.end());
            if (continued && n + 1 < physical.size())
                text = physical[++n];
            else
                continued = false;
        }
        if (line.tokens.empty() || raw.empty())
            continue;
        raw.back().second.push_back(line);
    }

    std::map<std::u16string, std::u16string> strings;
    for (const auto &section : raw) {
        if (UpperAscii16(section.first) != u"STRINGS")
            continue;
        for (const RawLine &line : section.second)
            if (line.hasKey && line.tokens.size() >= 2 && strings.count(UpperAscii16(line.tokens[0].text)) == 0)
                strings[UpperAscii16(line.tokens[0].text)] = line.tokens[1].text;
    }
    for (const auto &section : raw) {
        Section *target = nullptr;
        for (Section &s : out->sections)
            if (UpperAscii16(s.name) == UpperAscii16(section.first))
                target = &s;
        if (target == nullptr) {
            out->sections.push_back(Section{section.first, {}});
            target = &out->sections.back();
        }
        bool isStrings = UpperAscii16(section.first) == u"STRINGS";
        for (const RawLine &raw : section.second) {
            Line line;
            line.number = raw.number;
            line.hasKey = raw.hasKey;
            for (size_t i = 0; i < raw.tokens.size(); i++) {
                std::u16string text = isStrings ? raw.tokens[i].text : Substitute(raw.tokens[i].text, strings);
                if (i == 0 && raw.hasKey)
                    line.key = text;
                else
                    line.fields.push_back(text);
            }
            target->lines.push_back(line);
        }
    }
    return ERROR_SUCCESS;
}

const Section *FindSection(const File &file, const std::u16string &name)
{
    for (const Section &s : file.sections)
        if (UpperAscii16(s.name) == UpperAscii16(name))
            return &s;
    return nullptr;
}

std::u16string FirstValue(const File &file, const std::u16string &section, const std::u16string &key)
{
    const Section *s = FindSection(file, section);
    if (s == nullptr)
        return std::u16string();
    for (const Line &line : s->lines)
        if (line.hasKey && UpperAscii16(line.key) == UpperAscii16(key))
            return line.fields.empty() ? std::u16string() : line.fields[0];
    return std::u16string();
}

bool HasWin4Signature(const File &file)
{
    std::u16string signature = UpperAscii16(FirstValue(file, u"Version", u"Signature"));
    return signature == u"$WINDOWS NT$" || signature == u"$CHICAGO$" || signature == u"$WINDOWS 95$";
}

}  // namespace inf

namespace {

struct OpenInf {
    inf::File file;
    std::u16string path;
};

struct InfTable {
    std::map<HINF, std::unique_ptr<OpenInf>> open;
};

InfTable &Infs() { return BootState<InfTable>(); }

OpenInf *InfOf(HINF handle)
{
    auto it = Infs().open.find(handle);
    return it == Infs().open.end() ? nullptr : it->second.get();
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

/* The line a context names; null with the error set when it names none. */
const inf::Line *LineOf(PINFCONTEXT context)
{
    if (context == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    OpenInf *file = InfOf(context->CurrentInf);
    if (file == nullptr || context->Section >= file->file.sections.size() ||
        context->Line >= file->file.sections[context->Section].lines.size()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &file->file.sections[context->Section].lines[context->Line];
}

}  // namespace

}  // namespace w32

using namespace w32;

extern "C" {

/* A name without a folder is looked for in the Windows INF folder. */
HINF WINAPI SetupOpenInfFileA(PCSTR FileName, PCSTR InfClass, DWORD InfStyle, PUINT ErrorLine)
{
    if (ErrorLine != nullptr)
        *ErrorLine = 0;
    if (FileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path = FromAnsiZ(FileName);
    if (path.find(u'\\') == std::u16string::npos)
        path = FromUtf8(Machine().windowsDir) + u"\\inf\\" + path;
    fs::Entry *e = fs::Find(path);
    if (e == nullptr || e->folder) {
        SetLastError(e == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto open = std::make_unique<OpenInf>();
    open->path = fs::Normalize(path);
    if (DWORD error = inf::Parse(e->content, &open->file, ErrorLine)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (!(InfStyle & INF_STYLE_WIN4) || !inf::HasWin4Signature(open->file)) {
        SetLastError(ERROR_WRONG_INF_STYLE);
        return INVALID_HANDLE_VALUE;
    }
    if (InfClass != nullptr &&
        UpperAscii16(inf::FirstValue(open->file, u"Version", u"Class")) != UpperAscii16(FromAnsiZ(InfClass))) {
        SetLastError(ERROR_CLASS_MISMATCH);
        return INVALID_HANDLE_VALUE;
    }
    HINF handle = open.get();
    Infs().open[handle] = std::move(open);
    Track("INF file", handle, Utf8(path), [handle] { SetupCloseInfFile(handle); });
    return handle;
}

VOID WINAPI SetupCloseInfFile(HINF InfHandle)
{
    if (InfOf(InfHandle) == nullptr)
        return;
    Untrack("INF file", InfHandle);
    Infs().open.erase(InfHandle);
}

/* The first line of the section, or with a key the first line of that key. */
BOOL WINAPI SetupFindFirstLineA(HINF InfHandle, PCSTR Section, PCSTR Key, PINFCONTEXT Context)
{
    OpenInf *file = InfOf(InfHandle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (Section == nullptr || Context == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::u16string section = UpperAscii16(FromAnsiZ(Section)), key = UpperAscii16(FromAnsiZ(Key));
    for (size_t s = 0; s < file->file.sections.size(); s++) {
        const inf::Section &sec = file->file.sections[s];
        if (UpperAscii16(sec.name) != section)
            continue;
        for (size_t l = 0; l < sec.lines.size(); l++) {
            if (Key != nullptr && (!sec.lines[l].hasKey || UpperAscii16(sec.lines[l].key) != key))
                continue;
            Context->Inf = InfHandle;
            Context->CurrentInf = InfHandle;
            Context->Section = (UINT)s;
            Context->Line = (UINT)l;
            return TRUE;
        }
    }
    return Fail(ERROR_LINE_NOT_FOUND);
}

BOOL WINAPI SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut)
{
    if (LineOf(ContextIn) == nullptr)
        return FALSE;
    if (ContextOut == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const inf::Section &sec = InfOf(ContextIn->CurrentInf)->file.sections[ContextIn->Section];
    if (ContextIn->Line + 1 >= sec.lines.size())
        return Fail(ERROR_LINE_NOT_FOUND);
    *ContextOut = *ContextIn;
    ContextOut->Line++;
    return TRUE;
}

/* The number of fields of the line, its key not counted. */
DWORD WINAPI SetupGetFieldCount(PINFCONTEXT Context)
{
    const inf::Line *line = LineOf(Context);
    return line == nullptr ? 0 : (DWORD)line->fields.size();
}

/* Field 0 is the key (an empty text for a line without one), fields 1 on the values. A null buffer
 * of size 0 asks for the size; a buffer too small gets ERROR_INSUFFICIENT_BUFFER. Sizes count
 * characters with the terminator. */
BOOL WINAPI SetupGetStringFieldA(PINFCONTEXT Context, DWORD FieldIndex, PSTR ReturnBuffer, DWORD ReturnBufferSize,
                                 PDWORD RequiredSize)
{
    const inf::Line *line = LineOf(Context);
    if (line == nullptr)
        return FALSE;
    if (FieldIndex > line->fields.size())
        return Fail(ERROR_INVALID_PARAMETER);
    std::string text = Encode(FieldIndex == 0 ? line->key : line->fields[FieldIndex - 1], CP_ACP);
    DWORD need = (DWORD)text.size() + 1;
    if (RequiredSize != nullptr)
        *RequiredSize = need;
    if (ReturnBuffer == nullptr)
        return ReturnBufferSize == 0 ? TRUE : Fail(ERROR_INVALID_PARAMETER);
    if (ReturnBufferSize < need)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(ReturnBuffer, text.c_str(), need);
    return TRUE;
}

}  // extern "C"
