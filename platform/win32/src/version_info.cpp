/*
 * Version resources of the model's files and the routines that read them. A file carries a
 * VS_VERSIONINFO block when a test (or the clean machine, for COMCTL32.DLL) gave it one. A block
 * is a tree of nodes, each its length, its value's length (in characters for a text value), its
 * type, its key and its value, then its children, each part aligned to four bytes; the root's
 * value is the VS_FIXEDFILEINFO. A file name without a folder is looked for as LoadLibrary looks
 * for a module: the program's folder, the system folder, the Windows folder.
 */
#include "w32internal.h"

#include <algorithm>
#include <cstring>

namespace w32 {

namespace {

struct VersionState {
    std::map<std::u16string, std::vector<uint8_t>> blocks;   // by upper-case normalised path
};

VersionState &State() { return BootState<VersionState>(); }

void Align4(std::vector<uint8_t> *out)
{
    while (out->size() % 4 != 0)
        out->push_back(0);
}

/* Appends a node with its value and children (already laid out), and sets its length. */
void AppendNode(std::vector<uint8_t> *out, const std::u16string &key, const void *value, WORD valueLength,
                WORD type, size_t valueBytes, const std::vector<uint8_t> &children)
{
    size_t start = out->size();
    WORD header[3] = {0, valueLength, type};
    out->insert(out->end(), reinterpret_cast<uint8_t *>(header), reinterpret_cast<uint8_t *>(header) + sizeof header);
    for (char16_t c : key) {
        out->push_back((uint8_t)(c & 0xFF));
        out->push_back((uint8_t)(c >> 8));
    }
    out->push_back(0);
    out->push_back(0);
    Align4(out);
    const uint8_t *v = static_cast<const uint8_t *>(value);
    out->insert(out->end(), v, v + valueBytes);
    Align4(out);
    out->insert(out->end(), children.begin(), children.end());
    WORD length = (WORD)(out->size() - start);
    memcpy(&(*out)[start], &length, sizeof length);
}

/* A block with the fixed file information and the translation English (US), Unicode. */
std::vector<uint8_t> MakeBlock(const FileVersion &version)
{
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = version.Ms();
    fixed.dwFileVersionLS = (DWORD)version.build << 16 | version.revision;
    fixed.dwProductVersionMS = fixed.dwFileVersionMS;
    fixed.dwProductVersionLS = fixed.dwFileVersionLS;
    fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    fixed.dwFileOS = VOS_NT_WINDOWS32;
    fixed.dwFileType = VFT_DLL;
    const WORD translation[2] = {0x0409, 1200};
    std::vector<uint8_t> var, varFileInfo, root;
    AppendNode(&var, u"Translation", translation, sizeof translation, 0, sizeof translation, {});
    AppendNode(&varFileInfo, u"VarFileInfo", nullptr, 0, 1, 0, var);
    AppendNode(&root, u"VS_VERSION_INFO", &fixed, sizeof fixed, 0, sizeof fixed, varFileInfo);
    return root;
}

/* One node of a block, read within the bytes [at, end). */
struct Node {
    size_t start, end;           // the node's bytes
    std::u16string key;
    size_t value;                // where its value starts
    WORD valueLength;
    WORD type;
    size_t children;             // where its children start
};

bool ReadNode(const uint8_t *block, size_t at, size_t end, Node *node)
{
    if (at + 6 > end)
        return false;
    WORD length, valueLength, type;
    memcpy(&length, block + at, 2);
    memcpy(&valueLength, block + at + 2, 2);
    memcpy(&type, block + at + 4, 2);
    if (length < 6 || at + length > end)
        return false;
    node->start = at;
    node->end = at + length;
    node->valueLength = valueLength;
    node->type = type;
    node->key.clear();
    size_t pos = at + 6;
    for (;; pos += 2) {
        if (pos + 2 > node->end)
            return false;
        WORD c;
        memcpy(&c, block + pos, 2);
        if (c == 0)
            break;
        node->key += (char16_t)c;
    }
    pos = (pos + 2 + 3) & ~(size_t)3;
    node->value = pos;
    size_t valueBytes = type == 1 ? (size_t)valueLength * 2 : valueLength;
    if (pos + valueBytes > node->end)
        return false;
    node->children = std::min((pos + valueBytes + 3) & ~(size_t)3, node->end);
    return true;
}

/* The file a version routine names, or null with the error set. */
const std::vector<uint8_t> *BlockOf(LPCWSTR fileName)
{
    std::u16string name = FromWideZ(fileName);
    std::vector<std::u16string> candidates;
    if (name.find(u'\\') != std::u16string::npos) {
        candidates.push_back(name);
    } else {
        if (Process *p = CurrentProcess())
            candidates.push_back(p->modulePath.substr(0, p->modulePath.rfind(u'\\') + 1) + name);
        candidates.push_back(FromUtf8(Machine().systemDir) + u"\\" + name);
        candidates.push_back(FromUtf8(Machine().windowsDir) + u"\\" + name);
    }
    for (const std::u16string &c : candidates) {
        fs::Entry *e = fs::Find(c);
        if (e == nullptr || e->folder)
            continue;
        auto it = State().blocks.find(UpperAscii16(fs::Normalize(c)));
        if (it == State().blocks.end()) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return nullptr;
        }
        return &it->second;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

}  // namespace

void SetFileVersion(const std::string &path, std::optional<FileVersion> version)
{
    std::u16string key = UpperAscii16(fs::Normalize(FromUtf8(path)));
    if (version)
        State().blocks[key] = MakeBlock(*version);
    else
        State().blocks.erase(key);
}

}  // namespace w32

using namespace w32;

extern "C" {

/* The size of the file's version block; 0 when the file is missing or has none. */
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle)
{
    if (lpdwHandle != nullptr)
        *lpdwHandle = 0;
    const std::vector<uint8_t> *block = BlockOf(lptstrFilename);
    DWORD size = block != nullptr ? (DWORD)block->size() : 0;
    LogCall("GetFileVersionInfoSizeW", Utf8(FromWideZ(lptstrFilename)) + " -> " + std::to_string(size));
    return size;
}

/* Copies the block, cut to dwLen bytes. */
BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData)
{
    const std::vector<uint8_t> *block = BlockOf(lptstrFilename);
    LogCall("GetFileVersionInfoW", Utf8(FromWideZ(lptstrFilename)) + " -> " + std::to_string(block != nullptr));
    if (block == nullptr)
        return FALSE;
    if (lpData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    memcpy(lpData, block->data(), std::min((size_t)dwLen, block->size()));
    return TRUE;
}

/* "\" is the root's VS_FIXEDFILEINFO; "\StringFileInfo\<language>\<name>" a text (its length in
 * characters); "\VarFileInfo\Translation" the translations. Keys compare in any letter case. */
BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen)
{
    const uint8_t *block = static_cast<const uint8_t *>(pBlock);
    std::u16string path = FromWideZ(lpSubBlock);
    LogCall("VerQueryValueW", Utf8(path));
    Node node;
    WORD rootLength = 0;
    if (block == nullptr || lplpBuffer == nullptr || puLen == nullptr)
        return FALSE;
    memcpy(&rootLength, block, 2);
    if (!ReadNode(block, 0, rootLength, &node))
        return FALSE;
    size_t pos = 0;
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == u'\\')
            pos++;
        if (pos == path.size())
            break;
        size_t slash = path.find(u'\\', pos);
        std::u16string key = UpperAscii16(path.substr(pos, slash == std::u16string::npos ? std::u16string::npos : slash - pos));
        pos = slash == std::u16string::npos ? path.size() : slash;
        bool found = false;
        Node child;
        for (size_t at = node.children; at < node.end && ReadNode(block, at, node.end, &child);
             at = (child.end + 3) & ~(size_t)3) {
            if (UpperAscii16(child.key) == key) {
                found = true;
                break;
            }
        }
        if (!found) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        node = child;
    }
    if (node.valueLength == 0)
        return FALSE;
    *lplpBuffer = const_cast<uint8_t *>(block + node.value);
    *puLen = node.valueLength;
    return TRUE;
}

}  // extern "C"
