/*
 * Registry text: loading .reg fragments into the model's tree and dumping a subtree in the
 * same form. Built on the store API of registry.h; model and test code only.
 */
#include <ntmodel/registry.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ntm::reg {

namespace {

/* ---- Text encodings ---- */

bool DecodeUtf8(const std::string &in, std::u16string *out)
{
    // Each lead byte gives the number of continuation bytes and the top bits of the code point;
    // the output is UTF-16 code units. On a false return, out may already hold the characters
    // decoded before the bad byte.
    out->clear();
    size_t i = 0;
    while (i < in.size()) {
        uint8_t b = (uint8_t)in[i];
        uint32_t cp;
        int extra;
        if (b < 0x80) {
            cp = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra and must lie inside the input. A three-byte
        // lead with only one byte after it stops here, before the loop below would read past the
        // end.
        if (i + extra >= in.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            uint8_t c = (uint8_t)in[i + k];
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        i += 1 + extra;
        if (cp >= 0x10000) {
            // Code points above the 16-bit range become a surrogate pair: 0x1F600 less 0x10000 is
            // 0xF600, whose top ten bits 0x3D give 0xD83D and whose low ten bits 0x200 give
            // 0xDE00.
            cp -= 0x10000;
            *out += (char16_t)(0xD800 + (cp >> 10));
            *out += (char16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            *out += (char16_t)cp;
        }
    }
    return true;
}

std::string EncodeUtf8(const std::u16string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        // Only a high surrogate directly followed by a low one is combined. An unpaired surrogate
        // falls through to the three-byte form, which DecodeUtf8 turns back into the same unit, so
        // such a name or string survives a dump and reload.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        }
        // The shortest form is chosen by range. For example 0x20AC takes the three-byte branch and
        // becomes E2 82 AC.
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xF0 | (cp >> 18));
            out += (char)(0x80 | ((cp >> 12) & 0x3F));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

/* The fragment as UTF-16: UTF-16LE after its byte-order mark, otherwise UTF-8. */
bool DecodeText(const std::string &text, std::u16string *out)
{
    if (text.size() >= 2 && (uint8_t)text[0] == 0xFF && (uint8_t)text[1] == 0xFE) {
        out->clear();
        // Starts after the two mark bytes. Testing i + 1 keeps the high-byte read in range when
        // the byte count is odd.
        for (size_t i = 2; i + 1 < text.size(); i += 2)
            *out += (char16_t)((uint8_t)text[i] | (uint8_t)text[i + 1] << 8);
        return true;
    }
    // The mark has to go before decoding, because ParseRegText compares the first line with the
    // header text exactly.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return DecodeUtf8(text.substr(3), out);
    return DecodeUtf8(text, out);
}

/* ---- Root keys ---- */

struct RootName {
    const char16_t *longName;
    const char16_t *shortName;
    const char16_t *native;
};

// NativePath searches the whole table, but RegPathOf takes entries 0 and 1 by index, so those two
// must stay first. The other three roots lie inside the first two, which is why a key loaded
// through HKCU is dumped under HKEY_USERS\.DEFAULT.
const RootName kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", u"HKLM", u"\\Registry\\Machine"},
    {u"HKEY_USERS", u"HKU", u"\\Registry\\User"},
    {u"HKEY_CURRENT_USER", u"HKCU", u"\\Registry\\User\\.DEFAULT"},
    {u"HKEY_CLASSES_ROOT", u"HKCR", u"\\Registry\\Machine\\Software\\Classes"},
    {u"HKEY_CURRENT_CONFIG", u"HKCC", u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current"},
};

char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? (char16_t)(c - 32) : c; }

// Folds only the letters a to z; any other character must match exactly.
bool EqualAsciiNoCase(const std::u16string &a, const std::u16string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}

/* The .reg name of a native path: HKEY_LOCAL_MACHINE or HKEY_USERS; empty for \Registry. */
std::u16string RegPathOf(const std::u16string &native)
{
    static const RootName kDumpRoots[] = {kRoots[0], kRoots[1]};
    for (const RootName &r : kDumpRoots) {
        std::u16string prefix = r.native;
        // The prefix must end at a path separator or at the end of the path, otherwise a key such
        // as \Registry\MachineX would be taken for part of HKEY_LOCAL_MACHINE.
        if (native.size() >= prefix.size() && EqualAsciiNoCase(native.substr(0, prefix.size()), prefix) &&
            (native.size() == prefix.size() || native[prefix.size()] == u'\\'))
            return r.longName + native.substr(prefix.size());
    }
    return std::u16string();
}

/* ---- Parsing ---- */

using Operation = FragmentOperation;

// One line as the parser sees it, after continuations are joined. Errors and operations carry the
// number of the line where it began.
struct LogicalLine {
    int number;  // the first physical line
    std::u16string text;
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string Trim(const std::u16string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b]))
        ++b;
    while (e > b && IsSpace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

/* Physical lines joined where a line ends in a backslash (the next line's leading blanks
 * dropped), as regedit writes long hex lists; key and comment lines are never continued.
 * Linear in the length of the text. False, with *error set, when a continued line is followed
 * by a blank line or by the end of the text. */
bool JoinLines(const std::u16string &text, std::vector<LogicalLine> *lines, std::string *error)
{
    std::u16string pending;
    int pendingStart = 0;
    bool continuing = false;
    int number = 0;
    size_t start = 0;
    // The test is <= so that the piece after the last newline is also handled, even when it is
    // empty. Text ending in a backslash and a newline therefore meets an empty piece and is
    // refused just below.
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        std::u16string line = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (!line.empty() && line.back() == u'\r')
            line.pop_back();
        ++number;
        std::u16string piece = continuing ? Trim(line) : line;
        // The message names the previous line, since that is the one holding the backslash.
        if (continuing && piece.empty()) {
            *error = "line " + std::to_string(number - 1) + ": the line ends in '\\' but no line continues it";
            return false;
        }
        if (!continuing) {
            pendingStart = number;
            // Trailing blanks are removed before the last character is examined, so a backslash
            // followed by spaces still continues the line.
            piece = Trim(piece);
        } else {
            while (!piece.empty() && IsSpace(piece.back()))
                piece.pop_back();
        }
        char16_t first = pending.empty() ? (piece.empty() ? u'\0' : piece.front()) : pending.front();
        continuing = !piece.empty() && piece.back() == u'\\' && first != u'[' && first != u';';
        if (continuing)
            piece.pop_back();
        pending += piece;
        if (!continuing) {
            lines->push_back(LogicalLine{pendingStart, std::move(pending)});
            pending.clear();
        }
        if (end == std::u16string::npos)
            break;
        start = end + 1;
    }
    // Reached with continuing set only when the text stops right after a backslash, with no
    // newline; here the current line is itself the offender.
    if (continuing) {
        *error = "line " + std::to_string(number) + ": the line ends in '\\' but no line continues it";
        return false;
    }
    return true;
}

/* Levels below the root key of a .reg key path ("HKEY_LOCAL_MACHINE\A\B" is 2 deep). */
size_t KeyDepth(const std::u16string &regPath)
{
    size_t depth = 0;
    // A separator counts only when a name follows it, so doubled and trailing backslashes add no
    // level: HKLM\A\\B is 2 deep.
    for (size_t i = 0; i < regPath.size(); ++i)
        if (regPath[i] == u'\\' && i + 1 < regPath.size() && regPath[i + 1] != u'\\')
            ++depth;
    return depth;
}

// Turns logical lines into a list of operations without touching the store, so a bad line can be
// reported before anything has changed. Lines must be fed in file order, because a value line
// belongs to the key kept in currentKey_ by the latest key line. The version affects only how
// HexData reads two string types.
class Parser {
public:
    explicit Parser(int version) : version_(version) {}

    /* Parses one logical line into ops_; false with error_ set when it is bad. */
    bool Line(const std::u16string &raw, int number)
    {
        number_ = number;
        std::u16string line = Trim(raw);
        if (line.empty() || line[0] == u';')
            return true;
        if (line[0] == u'[')
            return KeyLine(line);
        if (line[0] == u'"' || line[0] == u'@')
            return ValueLine(line);
        return Fail("neither a [key] nor a \"value\"= line");
    }

    const std::string &Error() const { return error_; }
    // Returned as a mutable reference so that ParseRegText can move the list out once every line
    // has been accepted.
    std::vector<Operation> &Operations() { return ops_; }

private:
    // Returns false so that callers can write return Fail(...). The text has no line number;
    // ParseRegText puts it in front.
    bool Fail(const std::string &what)
    {
        error_ = what;
        return false;
    }

    bool KeyLine(const std::u16string &line)
    {
        // This also refuses a lone "[", so the line has at least two characters when the brackets
        // are cut off below.
        if (line.back() != u']')
            return Fail("a key line must end with ']'");
        std::u16string inner = line.substr(1, line.size() - 2);
        // A minus directly after the bracket, as in [-HKLM\A], deletes the key instead of creating
        // it.
        bool remove = !inner.empty() && inner[0] == u'-';
        if (remove)
            inner = inner.substr(1);
        while (!inner.empty() && inner.back() == u'\\')
            inner.pop_back();
        // Depth is checked while parsing, so a key that is too deep rejects the whole fragment
        // instead of stopping it halfway through being applied.
        size_t depth = KeyDepth(inner);
        if (depth > kMaxKeyDepth)
            return Fail("the key is " + std::to_string(depth) + " levels deep; the registry allows at most " +
                        std::to_string(kMaxKeyDepth));
        // An empty result means no known root matched. A path already starting with a backslash
        // passes through as native, and empty brackets end in this error too.
        std::u16string native = NativePath(inner);
        if (native.empty() || native[0] != u'\\')
            return Fail("unknown root key in [" + EncodeUtf8(inner) + "]");
        ops_.push_back(
            Operation{remove ? Operation::DeleteKey : Operation::CreateKey, native, {}, REG_NONE, {}, number_});
        // After a delete there is no current key, so a value line that follows is refused until
        // another key line comes.
        currentKey_ = remove ? std::u16string() : native;
        return true;
    }

    bool ValueLine(const std::u16string &line)
    {
        size_t pos = 0;
        std::u16string name;
        // For @ the name stays empty, which is how the key's default value is represented;
        // ValueText writes an empty name back as @.
        if (line[0] == u'@') {
            pos = 1;
        } else if (!QuotedString(line, &pos, &name)) {
            return Fail("unterminated value name");
        }
        while (pos < line.size() && IsSpace(line[pos]))
            ++pos;
        if (pos >= line.size() || line[pos] != u'=')
            return Fail("expected '=' after the value name");
        ++pos;
        while (pos < line.size() && IsSpace(line[pos]))
            ++pos;
        if (currentKey_.empty())
            return Fail("a value line outside a [key] section");
        std::u16string data = line.substr(pos);
        Operation op{Operation::SetValue, currentKey_, name, REG_NONE, {}, number_};
        // Only a bare minus deletes the value. A quoted "-" goes to the next branch and is stored
        // as a string.
        if (data == u"-") {
            op.kind = Operation::DeleteValue;
        } else if (!data.empty() && data[0] == u'"') {
            size_t p = 0;
            std::u16string s;
            // Nothing but blanks may follow the closing quote, so a trailing comment on a string
            // line is an error.
            if (!QuotedString(data, &p, &s) || !Trim(data.substr(p)).empty())
                return Fail("bad string data (quotes and backslashes are written \\\" and \\\\)");
            op.type = REG_SZ;
            // The terminator is part of the stored data: "AB" becomes 41 00 42 00 00 00, and an
            // empty string still has two zero bytes.
            op.data = WideBytes(s, true);
        } else if (StartsWith(data, u"dword:")) {
            ULONG v;
            if (!HexNumber(data.substr(6), 8, &v))
                return Fail("dword: needs 1 to 8 hex digits");
            op.type = REG_DWORD;
            // Copies the number in the machine's own byte order, which is how ValueText reads it
            // back with memcpy.
            op.data.assign((uint8_t *)&v, (uint8_t *)&v + sizeof v);
        } else if (StartsWith(data, u"hex")) {
            if (!HexData(data, &op))
                return false;
        } else {
            return Fail("unknown value data (expected \"string\", dword:, hex: or hex(N):)");
        }
        ops_.push_back(std::move(op));
        return true;
    }

    bool HexData(const std::u16string &data, Operation *op)
    {
        // Starts just past the letters "hex", which ValueLine has already matched. Plain hex:
        // means REG_BINARY unless a type in parentheses replaces it.
        size_t pos = 3;
        op->type = REG_BINARY;
        if (pos < data.size() && data[pos] == u'(') {
            size_t close = data.find(u')', pos);
            // The type number is itself hexadecimal, so hex(10): means type 16; ValueText prints
            // it with %x to match.
            if (close == std::u16string::npos || !HexNumber(data.substr(pos + 1, close - pos - 1), 8, &op->type))
                return Fail("hex(N): needs a hex type number");
            pos = close + 1;
        }
        if (pos >= data.size() || data[pos] != u':')
            return Fail("expected ':' after hex");
        std::u16string list = data.substr(pos + 1);
        std::vector<uint8_t> bytes;
        size_t i = 0;
        // An empty list gives empty data, and a comma at the end is accepted: "01,02," yields two
        // bytes. In "01,,02" the empty item has a comma after it, so it reaches HexNumber and
        // fails.
        while (i < list.size()) {
            size_t comma = list.find(u',', i);
            std::u16string item =
                Trim(list.substr(i, comma == std::u16string::npos ? std::u16string::npos : comma - i));
            ULONG b;
            if (item.empty() && comma == std::u16string::npos)
                break;  // a trailing comma
            if (item.size() > 2 || !HexNumber(item, 2, &b))
                return Fail("bad byte '" + EncodeUtf8(item) + "' in a hex list");
            bytes.push_back((uint8_t)b);
            if (comma == std::u16string::npos)
                break;
            i = comma + 1;
        }
        /* REGEDIT4 writes REG_EXPAND_SZ and REG_MULTI_SZ data as single-byte characters. */
        if (version_ == 4 && (op->type == REG_EXPAND_SZ || op->type == REG_MULTI_SZ)) {
            // Each byte gets a zero high byte, so 41,42 is stored as 41 00 42 00. Other types keep
            // their bytes as written, even in a REGEDIT4 fragment.
            std::vector<uint8_t> wide;
            for (uint8_t b : bytes) {
                wide.push_back(b);
                wide.push_back(0);
            }
            bytes.swap(wide);
        }
        op->data = std::move(bytes);
        return true;
    }

    static bool StartsWith(const std::u16string &s, const char16_t *prefix)
    {
        // Case is ignored, so DWORD: and HEX: are accepted as well.
        std::u16string p(prefix);
        return s.size() >= p.size() && EqualAsciiNoCase(s.substr(0, p.size()), p);
    }

    static bool HexNumber(const std::u16string &s, size_t maxDigits, ULONG *out)
    {
        // The digit limit also bounds the value: eight hex digits fill 32 bits, and two fit the
        // byte cast in HexData. On failure *out is left unwritten, so callers must test the result
        // first.
        if (s.empty() || s.size() > maxDigits)
            return false;
        ULONG v = 0;
        for (char16_t c : s) {
            int d = (c >= u'0' && c <= u'9') ? c - u'0'
                    : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                    : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                               : -1;
            if (d < 0)
                return false;
            v = v << 4 | (ULONG)d;
        }
        *out = v;
        return true;
    }

    /* Reads "..." at *pos (with \" and \\ escapes) and leaves *pos after the closing quote. */
    static bool QuotedString(const std::u16string &s, size_t *pos, std::u16string *out)
    {
        if (*pos >= s.size() || s[*pos] != u'"')
            return false;
        out->clear();
        for (size_t i = *pos + 1; i < s.size(); ++i) {
            if (s[i] == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
                *out += s[++i];
            } else if (s[i] == u'"') {
                *pos = i + 1;
                return true;
            } else {
                *out += s[i];
            }
        }
        // No closing quote was found. *pos is unchanged, but out holds whatever was read so far.
        return false;
    }

    static std::vector<uint8_t> WideBytes(const std::u16string &s, bool terminate)
    {
        std::vector<uint8_t> out;
        // Low byte first, the UTF-16LE layout that IsPlainString and ValueText expect when
        // dumping.
        for (char16_t c : s) {
            out.push_back((uint8_t)(c & 0xFF));
            out.push_back((uint8_t)(c >> 8));
        }
        if (terminate) {
            out.push_back(0);
            out.push_back(0);
        }
        return out;
    }

    int version_;
    int number_ = 0;
    std::u16string currentKey_;
    std::vector<Operation> ops_;
    std::string error_;
};

/* ---- Dumping ---- */

std::string Quoted(const std::u16string &s)
{
    std::string out = "\"";
    // Escaping after encoding works because every byte of a multi-byte UTF-8 sequence is 0x80 or
    // above, so a byte equal to a quote or a backslash is always that character.
    for (char c : EncodeUtf8(s)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

/* A REG_SZ whose data is printable characters and one terminator, so that "text" on one
 * line keeps it exact. */
bool IsPlainString(const Value &v)
{
    size_t n = v.data.size();
    // Odd lengths and data without a final zero unit cannot be rebuilt from quoted text, since
    // loading always adds exactly one terminator; they are dumped as hex(1): instead.
    if (v.type != REG_SZ || n < 2 || (n & 1) != 0 || v.data[n - 1] != 0 || v.data[n - 2] != 0)
        return false;
    // Checks the units before the terminator. A control character such as a newline would break
    // the one-line form, and an embedded zero unit fails the same test, so both go out as hex.
    for (size_t i = 0; i + 2 < n; i += 2)
        if (v.data[i + 1] == 0 && v.data[i] < 0x20)
            return false;
    return true;
}

std::string ValueText(const Value &v)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out = v.name.empty() ? "@=" : Quoted(v.name) + "=";
    if (IsPlainString(v)) {
        std::u16string s;
        for (size_t i = 0; i + 2 < v.data.size(); i += 2)
            s += (char16_t)(v.data[i] | v.data[i + 1] << 8);
        return out + Quoted(s);
    }
    // A REG_DWORD of any other size falls through to the hex(4): form, which keeps its exact
    // bytes.
    if (v.type == REG_DWORD && v.data.size() == sizeof(ULONG)) {
        ULONG d;
        std::memcpy(&d, v.data.data(), sizeof d);
        char buf[16];
        snprintf(buf, sizeof buf, "dword:%08x", d);
        return out + buf;
    }
    if (v.type == REG_BINARY) {
        out += "hex:";
    } else {
        char buf[24];
        snprintf(buf, sizeof buf, "hex(%x):", v.type);
        out += buf;
    }
    const size_t kBytesPerLine = 25;
    for (size_t i = 0; i < v.data.size(); ++i) {
        // A break comes before bytes 25, 50 and so on: the comma stays at the line end with a
        // backslash, and JoinLines drops the two-space indent on reading. With no data the loop
        // adds nothing, and the bare "hex:" loads as empty data.
        if (i != 0)
            out += (i % kBytesPerLine == 0) ? ",\\\n  " : ",";
        out += kDigits[v.data[i] >> 4];
        out += kDigits[v.data[i] & 0xF];
    }
    return out;
}

void DumpKey(const std::u16string &path, std::string *out)
{
    std::u16string regPath = RegPathOf(path);
    // A key above the two dump roots has no .reg name, so it gets no section of its own, but its
    // subkeys are still visited. Dumping \Registry thus writes the trees of both roots.
    if (!regPath.empty()) {
        *out += "[" + EncodeUtf8(regPath) + "]\n";
        for (const Value &v : ListValues(path))
            *out += ValueText(v) + "\n";
        *out += "\n";
    }
    // A key is written before its subkeys, and the recursion goes as deep as the tree does.
    for (const std::u16string &sub : ListSubkeys(path))
        DumpKey(path + u"\\" + sub, out);
}

}  // namespace

std::u16string NativePath(const std::u16string &path)
{
    if (!path.empty() && path[0] == u'\\')
        return path;
    // With no separator the whole path is the root name and rest is empty. Otherwise rest keeps
    // its leading backslash, so HKLM\Software joins directly into \Registry\Machine\Software.
    size_t slash = path.find(u'\\');
    std::u16string root = path.substr(0, slash);
    std::u16string rest = slash == std::u16string::npos ? std::u16string() : path.substr(slash);
    for (const RootName &r : kRoots)
        if (EqualAsciiNoCase(root, r.longName) || EqualAsciiNoCase(root, r.shortName))
            return r.native + rest;
    return std::u16string();
}

LoadResult ParseRegText(const std::string &text, Fragment *fragment)
{
    // Cleared first and filled only after the last line has parsed, so a failed parse leaves the
    // fragment empty, never partly filled.
    fragment->operations.clear();
    std::u16string decoded;
    if (!DecodeText(text, &decoded))
        return LoadResult{false, "not registry text: neither UTF-8 nor UTF-16LE with a byte-order mark"};
    std::vector<LogicalLine> lines;
    std::string error;
    if (!JoinLines(decoded, &lines, &error))
        return LoadResult{false, error};
    size_t first = 0;
    // Only blank lines may come before the header; a comment there is taken as the header and
    // refused.
    while (first < lines.size() && lines[first].text.empty())
        ++first;
    if (first == lines.size())
        return LoadResult{false, "not registry text: the file is empty"};
    const std::u16string &header = lines[first].text;
    // The comparison is exact, including case. Blanks around the header do no harm, as JoinLines
    // has already trimmed the line.
    int version = header == u"REGEDIT4" ? 4 : header == u"Windows Registry Editor Version 5.00" ? 5 : 0;
    if (version == 0)
        return LoadResult{false, "line " + std::to_string(lines[first].number) +
                                     ": not registry text: expected REGEDIT4 or Windows Registry Editor Version 5.00"};
    Parser parser(version);
    for (size_t i = first + 1; i < lines.size(); ++i)
        if (!parser.Line(lines[i].text, lines[i].number))
            return LoadResult{false, "line " + std::to_string(lines[i].number) + ": " + parser.Error()};
    fragment->operations = std::move(parser.Operations());
    return LoadResult{};
}

LoadResult ParseRegFile(const std::string &fileName, Fragment *fragment)
{
    fragment->operations.clear();
    auto refuse = [&fileName](const std::string &why) { return LoadResult{false, fileName + ": " + why}; };
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG
    // check below then refuses it.
    int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once because the stat call below may overwrite errno before the message is
        // built.
        int err = errno;
        struct stat st;
        if (err == ENOENT)
            return refuse("no such file");
        if (stat(fileName.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return refuse("is a directory, not a registry file");
        return refuse(std::string("cannot be read: ") + strerror(err));
    }
    std::string text;
    struct stat st;
    std::string why;
    // Asks about the opened descriptor, not the name, so the answer holds for the very object that
    // is read even if the name is changed meanwhile.
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot be read: ") + strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = "is a directory, not a registry file";
    } else if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file";
    } else {
        char buffer[65536];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            // A read interrupted by a signal is simply repeated.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why = std::string("cannot be read: ") + strerror(errno);
                break;
            }
            if (n == 0)
                break;
            text.append(buffer, (size_t)n);
        }
    }
    // Every outcome after a successful open passes through here, so the descriptor is closed once;
    // an error is carried in why, and any text read before it is dropped.
    close(fd);
    if (!why.empty())
        return refuse(why);
    LoadResult r = ParseRegText(text, fragment);
    if (!r.ok)
        r.error = fileName + ": " + r.error;
    return r;
}

void ApplyFragment(const Fragment &fragment)
{
    // Operations run in file order, and the order matters: [-HKLM\A] followed by [HKLM\A] removes
    // the old tree and then creates the key again.
    for (const Operation &op : fragment.operations) {
        switch (op.kind) {
        case Operation::CreateKey: CreateKey(op.path); break;
        case Operation::DeleteKey: DeleteKeyTree(op.path); break;
        case Operation::SetValue: SetValue(op.path, op.name, op.type, op.data.data(), op.data.size()); break;
        case Operation::DeleteValue: DeleteValue(op.path, op.name); break;
        }
    }
}

namespace {

/* Applies a fragment when it parsed; returns how the parse went. */
LoadResult ApplyParsed(const LoadResult &parsed, const Fragment &fragment)
{
    // This makes loading all or nothing at the parsing stage: one bad line anywhere means no
    // operation is applied.
    if (parsed.ok)
        ApplyFragment(fragment);
    return parsed;
}

}  // namespace

LoadResult LoadRegText(const std::string &text)
{
    Fragment fragment;
    LoadResult parsed = ParseRegText(text, &fragment);
    return ApplyParsed(parsed, fragment);
}

LoadResult LoadRegFile(const std::string &fileName)
{
    Fragment fragment;
    LoadResult parsed = ParseRegFile(fileName, &fragment);
    return ApplyParsed(parsed, fragment);
}

std::string DumpRegText(const std::u16string &path)
{
    // A missing key gives an empty string without even the header, so callers can tell it from a
    // key that has no values.
    if (!KeyExists(path))
        return std::string();
    // The path is matched against native prefixes, so it should be in the \Registry form;
    // NativePath converts the HKLM style. The output is UTF-8 without a byte-order mark, and this
    // header makes ParseRegText read it as version 5, where hex string data is taken byte for
    // byte.
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    DumpKey(path, &out);
    return out;
}

}  // namespace ntm::reg
