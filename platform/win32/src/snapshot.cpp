/*
 * Snapshots of a whole machine for tests: every registry key and value (as registry text) and
 * every folder and file with its attributes and content, and the difference of two snapshots.
 */
#include "w32internal.h"

#include <ntmodel/registry.h>

#include <algorithm>
#include <cstdio>

namespace w32 {

namespace {

/* The keys and values of a registry text, one line each ("[key]" and "[key] value=data"), with
 * the continued lines of long data joined. */
void AddRegistryEntries(const std::string &text, std::vector<std::string> *out)
{
    std::string key, logical;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (!logical.empty())
            line = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        logical += line;
        if (!logical.empty() && logical.back() == '\\') {
            logical.pop_back();
            continue;
        }
        if (logical.size() > 1 && logical[0] == '[') {
            key = logical;
            out->push_back(key);
        } else if (!logical.empty() && !key.empty()) {
            out->push_back(key + " " + logical);
        }
        logical.clear();
    }
}

std::string FileEntry(const std::u16string &path)
{
    fs::Entry *e = fs::Find(path);
    char attributes[16];
    snprintf(attributes, sizeof attributes, "%08X", (unsigned)e->attributes);
    if (e->folder)
        return Utf8(path) + "\\ " + attributes;
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : e->content)
        hash = (hash ^ c) * 1099511628211ull;
    char digest[24];
    snprintf(digest, sizeof digest, "%016llX", (unsigned long long)hash);
    return Utf8(path) + " " + attributes + " " + std::to_string(e->content.size()) + " " + digest;
}

}  // namespace

MachineSnapshot TakeSnapshot()
{
    MachineSnapshot snapshot;
    for (const char16_t *root : {u"\\Registry\\Machine", u"\\Registry\\User"})
        AddRegistryEntries(ntm::reg::DumpRegText(root), &snapshot.entries);
    for (const std::u16string &path : fs::AllPaths())
        snapshot.entries.push_back(FileEntry(path));
    std::sort(snapshot.entries.begin(), snapshot.entries.end());
    return snapshot;
}

std::vector<std::string> Difference(const MachineSnapshot &before, const MachineSnapshot &after)
{
    std::vector<std::string> removed, added;
    std::set_difference(before.entries.begin(), before.entries.end(), after.entries.begin(), after.entries.end(),
                        std::back_inserter(removed));
    std::set_difference(after.entries.begin(), after.entries.end(), before.entries.begin(), before.entries.end(),
                        std::back_inserter(added));
    std::vector<std::string> out;
    for (const std::string &r : removed)
        out.push_back("- " + r);
    for (const std::string &a : added)
        out.push_back("+ " + a);
    return out;
}

}  // namespace w32
