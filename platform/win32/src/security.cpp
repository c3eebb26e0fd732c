/*
 * Security identifiers, access-control lists and security descriptors as advapi32 builds them,
 * the documented access check, and the security kept with each registry key. A key's descriptor
 * (owner and DACL, self-relative) is stored with the key in the kernel model's registry; a key
 * without one has its nearest ancestor's, which is how the model stands for inheritance.
 */
#include "w32internal.h"

#include <ntmodel/registry.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace w32 {

namespace {

// Converts security data between three forms: the raw Win32 structures callers pass in, records
// holding binary SIDs, and descriptions holding SIDs as text. ReadSecurityDescriptor and
// WriteSelfRelative link the first two, Describe and FromDescription the last two, and AccessCheck
// decides on the record form. Key functions store the self-relative bytes in the registry model
// and keep a log of changes in per-boot state. The exported functions edit the caller's memory in
// place, so an ACL or descriptor must be initialized before entries, owner or DACL are added, and
// the pieces an absolute descriptor points to must outlive it.
constexpr size_t kSidHeader = 8;  // revision, count, authority
// The fixed part of an allow or deny entry, 4 bytes of header and 4 of mask; the SID starts right
// after it, at offset 8.
constexpr size_t kAceHeader = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);

struct SecurityState {
    std::vector<SecurityChange> log;
};

// Computes the size from the stored count: S-1-5-32-544 has two sub-authorities, so 8 + 4 * 2 = 16
// bytes. The count is taken as it stands, so call ValidSid first.
size_t SidLength(const void *p)
{
    const auto *sid = static_cast<const SID *>(p);
    return kSidHeader + sizeof(DWORD) * sid->SubAuthorityCount;
}

// Looks at the revision and the count, which bounds SidLength. It cannot tell how much memory lies
// behind the pointer; ReadAcl checks that itself against the entry's size.
bool ValidSid(const void *p)
{
    if (p == nullptr)
        return false;
    const auto *sid = static_cast<const SID *>(p);
    return sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

/* The bytes an ACL uses: its header and its entries. False when an entry runs past AclSize. */
bool AclUsed(const ACL *acl, size_t *used)
{
    size_t offset = sizeof(ACL);
    const uint8_t *base = reinterpret_cast<const uint8_t *>(acl);
    for (WORD i = 0; i < acl->AceCount; i++) {
        // The entry's header must fit before its AceSize is read, and the whole entry must fit
        // before the offset moves past it.
        if (offset + sizeof(ACE_HEADER) > acl->AclSize)
            return false;
        const auto *header = reinterpret_cast<const ACE_HEADER *>(base + offset);
        if (header->AceSize < kAceHeader || offset + header->AceSize > acl->AclSize)
            return false;
        offset += header->AceSize;
    }
    *used = offset;
    return true;
}

// Appends one entry behind those already in the ACL, with no inheritance flags. The caller's
// buffer is never enlarged: its capacity is the AclSize set by InitializeAcl. Entries keep the
// order of the calls, which AccessCheck depends on.
BOOL AddAce(PACL acl, DWORD revision, BYTE type, DWORD mask, PSID sid)
{
    if (acl == nullptr || !ValidSid(sid) || (revision != ACL_REVISION && revision != ACL_REVISION_DS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t used;
    if (!AclUsed(acl, &used)) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    size_t size = kAceHeader + SidLength(sid);
    // For a 16-byte SID the entry takes 8 + 16 = 24 bytes, so an empty ACL, whose header is 8
    // bytes, needs an AclSize of at least 32.
    if (used + size > acl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    uint8_t *p = reinterpret_cast<uint8_t *>(acl) + used;
    ACE_HEADER header{type, 0, (WORD)size};
    memcpy(p, &header, sizeof header);
    memcpy(p + sizeof header, &mask, sizeof mask);
    memcpy(p + kAceHeader, sid, SidLength(sid));
    // Counted after the bytes are in place; AclUsed finds the next free position by walking this
    // many entries.
    acl->AceCount++;
    return TRUE;
}

// Parses an ACL into records, appending to out. When it returns false, out may already hold the
// entries read before the bad one, so callers must discard it.
bool ReadAcl(const ACL *acl, std::vector<AceRecord> *out)
{
    size_t used;
    if (acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS)
        return false;
    // Proves that every entry lies within AclSize, which lets the loop below step by AceSize
    // without checking the ACL's end again.
    if (!AclUsed(acl, &used))
        return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(acl) + sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; i++) {
        ACE_HEADER header;
        memcpy(&header, p, sizeof header);
        AceRecord ace;
        ace.type = header.AceType;
        ace.flags = header.AceFlags;
        memcpy(&ace.mask, p + sizeof header, sizeof ace.mask);
        // Checked in this order because each test makes the next read possible: room for the fixed
        // 8 bytes of a SID, then a valid count, then room for the length that count gives.
        if (header.AceSize < kAceHeader + kSidHeader || !ValidSid(p + kAceHeader) ||
            kAceHeader + SidLength(p + kAceHeader) > header.AceSize)
            return false;
        ace.sid = SidBytes(p + kAceHeader);
        // Entries of other types are left out of the result, though they must still pass the SID
        // check above.
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE)
            out->push_back(ace);
        p += header.AceSize;
    }
    return true;
}

// Builds an ACL packed to its exact size, with no room for further entries. It is the inverse of
// ReadAcl for the allow and deny entries that one keeps.
std::vector<uint8_t> AclBytes(const std::vector<AceRecord> &aces)
{
    size_t size = sizeof(ACL);
    for (const AceRecord &a : aces)
        size += kAceHeader + a.sid.size();
    std::vector<uint8_t> out(size, 0);
    ACL header{ACL_REVISION, 0, (WORD)size, (WORD)aces.size(), 0};
    memcpy(out.data(), &header, sizeof header);
    size_t offset = sizeof(ACL);
    for (const AceRecord &a : aces) {
        ACE_HEADER h{a.type, a.flags, (WORD)(kAceHeader + a.sid.size())};
        memcpy(&out[offset], &h, sizeof h);
        memcpy(&out[offset + sizeof h], &a.mask, sizeof a.mask);
        memcpy(&out[offset + kAceHeader], a.sid.data(), a.sid.size());
        offset += h.AceSize;
    }
    return out;
}

// Tells whether an entry for this SID applies to the token. The user's SID matches in both cases.
// An enabled group does too, but a deny-only group counts just when forDeny is set, so it can take
// access away and never give it.
bool TokenHas(const Token &token, const std::vector<uint8_t> &sid, bool forDeny)
{
    if (sid == token.user)
        return true;
    for (const TokenGroup &g : token.groups) {
        if (g.sid != sid)
            continue;
        if (g.attributes & SE_GROUP_ENABLED)
            return true;
        if (forDeny && (g.attributes & SE_GROUP_USE_FOR_DENY_ONLY))
            return true;
    }
    return false;
}

// Cuts the last component: "\Registry\Machine" gives "\Registry", and that gives an empty string
// because its only backslash is at position 0. The empty result ends the walk in
// EffectiveKeySecurityRecord.
std::u16string ParentPath(const std::u16string &path)
{
    size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos || slash == 0 ? std::u16string() : path.substr(0, slash);
}

std::string MaskText(ACCESS_MASK mask)
{
    std::ostringstream s;
    s << "0x" << std::hex << mask;
    return s.str();
}

}  // namespace

// Copies a SID into a vector of exactly its own length, so two SIDs can be compared as vectors.
// Null or an invalid SID gives an empty vector, which callers take as failure.
std::vector<uint8_t> SidBytes(const void *p)
{
    if (!ValidSid(p))
        return {};
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + SidLength(p));
}

// Parses the text form: "S-1-5-32-544" gives the parts 1, 5, 32 and 544, hence two sub-authorities
// and 16 bytes. Malformed text throws, and so does std::stoull for a piece that is not a number or
// is too large.
std::vector<uint8_t> SidFromText(const std::string &text)
{
    std::vector<uint64_t> parts;
    std::istringstream in(text);
    std::string piece;
    if (!std::getline(in, piece, '-') || piece != "S")
        throw std::invalid_argument("not a SID: " + text);
    while (std::getline(in, piece, '-'))
        parts.push_back(std::stoull(piece));
    // The revision and authority are required. Testing for fewer than two parts first keeps the
    // unsigned size() - 2 from wrapping around.
    if (parts.size() < 2 || parts[0] != SID_REVISION || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES)
        throw std::invalid_argument("not a SID: " + text);
    std::vector<uint8_t> out(kSidHeader + sizeof(DWORD) * (parts.size() - 2), 0);
    out[0] = SID_REVISION;
    out[1] = (uint8_t)(parts.size() - 2);
    // The authority is stored as six bytes, highest first, so authority 5 becomes 0 0 0 0 0 5. The
    // sub-authorities below are instead copied as DWORDs in the machine's own byte order.
    for (int i = 0; i < 6; i++)
        out[2 + i] = (uint8_t)(parts[1] >> (8 * (5 - i)));
    for (size_t i = 2; i < parts.size(); i++) {
        DWORD sub = (DWORD)parts[i];
        memcpy(&out[kSidHeader + sizeof(DWORD) * (i - 2)], &sub, sizeof sub);
    }
    return out;
}

// The inverse of SidFromText. Fewer bytes than the fixed part give an empty string, which is how a
// missing owner appears in a description.
std::string SidText(const std::vector<uint8_t> &sid)
{
    if (sid.size() < kSidHeader)
        return std::string();
    uint64_t authority = 0;
    for (int i = 0; i < 6; i++)
        authority = authority << 8 | sid[2 + i];
    std::string out = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
    // Bounded by both the stored count and the real vector size, so a count larger than the data
    // ends the text early.
    for (size_t i = 0; i < sid[1] && kSidHeader + sizeof(DWORD) * (i + 1) <= sid.size(); i++) {
        DWORD sub;
        memcpy(&sub, &sid[kSidHeader + sizeof(DWORD) * i], sizeof sub);
        out += "-" + std::to_string(sub);
    }
    return out;
}

// Reads the owner and DACL of either descriptor form into a record. Null or a wrong revision
// leaves out untouched; a later failure can leave it partly filled, so it is usable only after
// true.
bool ReadSecurityDescriptor(const void *descriptor, SecurityRecord *out)
{
    const auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION)
        return false;
    *out = SecurityRecord();
    const uint8_t *base = static_cast<const uint8_t *>(descriptor);
    const void *owner = nullptr;
    const ACL *dacl = nullptr;
    // Revision and Control sit at the same offsets in both forms, so they can be read before the
    // form is known. After that the absolute form holds pointers and the self-relative one offsets
    // from its own start, where 0 means absent.
    if (sd->Control & SE_SELF_RELATIVE) {
        const auto *rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(descriptor);
        owner = rel->Owner != 0 ? base + rel->Owner : nullptr;
        dacl = (rel->Control & SE_DACL_PRESENT) && rel->Dacl != 0 ? reinterpret_cast<const ACL *>(base + rel->Dacl)
                                                                   : nullptr;
    } else {
        owner = sd->Owner;
        dacl = (sd->Control & SE_DACL_PRESENT) ? sd->Dacl : nullptr;
    }
    if (owner != nullptr) {
        out->owner = SidBytes(owner);
        if (out->owner.empty())
            return false;
    }
    // A DACL flagged as present but null is recorded as no DACL, which AccessCheck treats as full
    // access. An ACL with no entries is recorded as present and empty, which grants nothing beyond
    // the owner's rights.
    if (dacl != nullptr) {
        out->daclPresent = true;
        if (!ReadAcl(dacl, &out->dacl))
            return false;
    }
    return true;
}

// Packs the chosen parts behind a 20-byte header. With a 16-byte owner SID, Owner is 20 and Dacl
// is 36. Parts not asked for in which keep offset 0.
std::vector<uint8_t> WriteSelfRelative(const SecurityRecord &record, SECURITY_INFORMATION which)
{
    SECURITY_DESCRIPTOR_RELATIVE header{};
    header.Revision = SECURITY_DESCRIPTOR_REVISION;
    header.Control = SE_SELF_RELATIVE;
    std::vector<uint8_t> out(sizeof header, 0);
    /* Appended by size and copy (an optimised build misreads an insert at the end as out of bounds). */
    auto append = [&out](const std::vector<uint8_t> &bytes) {
        const size_t at = out.size();
        out.resize(at + bytes.size());
        if (!bytes.empty())
            memcpy(out.data() + at, bytes.data(), bytes.size());
    };
    if ((which & OWNER_SECURITY_INFORMATION) && !record.owner.empty()) {
        header.Owner = (DWORD)out.size();
        append(record.owner);
    }
    if (which & DACL_SECURITY_INFORMATION) {
        // The flag is set even when the record has no DACL; offset 0 then stands for a null DACL,
        // and ReadSecurityDescriptor reads it back as absent.
        header.Control |= SE_DACL_PRESENT;
        if (record.daclPresent) {
            header.Dacl = (DWORD)out.size();
            append(AclBytes(record.dacl));
        }
    }
    // The header goes in last because its offsets and flags are settled while the parts are
    // appended; the space was reserved at the start.
    memcpy(out.data(), &header, sizeof header);
    return out;
}

// Turns a record into its text description. Testing for the allow type alone is enough for records
// filled by ReadAcl, since it keeps just allow and deny entries.
KeySecurity Describe(const SecurityRecord &record)
{
    KeySecurity s;
    s.owner = SidText(record.owner);
    s.daclPresent = record.daclPresent;
    for (const AceRecord &a : record.dacl)
        s.dacl.push_back(Ace{a.type == ACCESS_ALLOWED_ACE_TYPE, a.mask, SidText(a.sid), a.flags});
    return s;
}

// The inverse of Describe. An empty owner stays absent, while SID text that cannot be parsed
// throws out of SidFromText.
SecurityRecord FromDescription(const KeySecurity &security)
{
    SecurityRecord r;
    if (!security.owner.empty())
        r.owner = SidFromText(security.owner);
    r.daclPresent = security.daclPresent;
    for (const Ace &a : security.dacl)
        r.dacl.push_back(AceRecord{(BYTE)(a.allow ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE), a.flags,
                                   a.mask, SidFromText(a.sid)});
    return r;
}

// Formats a description as one line, such as "owner S-1-5-18, DACL (allow 0x20019 S-1-5-32-545)".
// An empty DACL prints as "DACL" with nothing after it, which keeps it distinct from "no DACL".
std::string Describe(const KeySecurity &security)
{
    std::string out = "owner " + (security.owner.empty() ? std::string("none") : security.owner);
    if (!security.daclPresent)
        return out + ", no DACL";
    out += ", DACL";
    for (const Ace &a : security.dacl)
        out += std::string(" (") + (a.allow ? "allow " : "deny ") + MaskText(a.mask) + " " + a.sid + ")";
    return out;
}

// Replaces the four generic bits by the key rights they stand for and passes the other bits
// through: GENERIC_READ | 0x2 becomes KEY_READ | 0x2. Mapping an already mapped mask changes
// nothing.
ACCESS_MASK MapGenericKeyAccess(ACCESS_MASK access)
{
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        mapped |= KEY_READ;
    if (access & GENERIC_WRITE)
        mapped |= KEY_WRITE;
    if (access & GENERIC_EXECUTE)
        mapped |= KEY_EXECUTE;
    if (access & GENERIC_ALL)
        mapped |= KEY_ALL_ACCESS;
    return mapped;
}

// Decides whether the token gets the desired access, with mapGeneric supplying the object type's
// meaning of the generic rights. granted is written on success and left alone on refusal.
bool AccessCheck(const SecurityRecord &descriptor, const Token &token, ACCESS_MASK desired,
                 ACCESS_MASK (*mapGeneric)(ACCESS_MASK), ACCESS_MASK *granted)
{
    // MAXIMUM_ALLOWED is a request rather than a right, so it is taken out before mapping and
    // steers the result separately.
    bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    ACCESS_MASK wanted = mapGeneric(desired & ~MAXIMUM_ALLOWED);
    ACCESS_MASK all = mapGeneric(GENERIC_ALL);
    if (!descriptor.daclPresent) {
        *granted = maximum ? (all | wanted) : wanted;
        return true;
    }
    ACCESS_MASK allowed = 0, denied = 0;
    // The owner may read the descriptor and change the DACL whatever the entries say. As these
    // bits are allowed before the loop, a deny entry cannot take them back.
    if (!descriptor.owner.empty() && TokenHas(token, descriptor.owner, false))
        allowed |= READ_CONTROL | WRITE_DAC;
    for (const AceRecord &ace : descriptor.dacl) {
        if (ace.flags & INHERIT_ONLY_ACE)
            continue;
        // The first entry to settle a bit wins. Deny 0x2 followed by allow 0x3 leaves 0x1 allowed;
        // in the reverse order 0x3 is allowed first and the deny has no effect.
        ACCESS_MASK mask = mapGeneric(ace.mask);
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE && TokenHas(token, ace.sid, false))
            allowed |= mask & ~denied;
        else if (ace.type == ACCESS_DENIED_ACE_TYPE && TokenHas(token, ace.sid, true))
            denied |= mask & ~allowed;
    }
    // Every requested bit must be allowed, also when the maximum is asked for: wanting 0x3 with
    // 0x1 allowed leaves 0x2 and is refused.
    if ((wanted & ~allowed) != 0)
        return false;
    // Reached when the maximum alone was asked for and no entry gave anything; an empty grant
    // counts as a refusal.
    if (maximum && allowed == 0)
        return false;
    *granted = maximum ? (allowed | wanted) : wanted;
    return true;
}

/* ---- The security of keys ---- */

SecurityRecord EffectiveKeySecurityRecord(const std::u16string &keyPath)
{
    // Climbs from the key towards the root and stops at the first descriptor that can be read. One
    // that is missing or cannot be parsed is passed over in favour of the parent's.
    for (std::u16string path = keyPath; !path.empty(); path = ParentPath(path)) {
        std::vector<uint8_t> bytes = ntm::reg::KeySecurity(path);
        SecurityRecord record;
        if (!bytes.empty() && ReadSecurityDescriptor(bytes.data(), &record))
            return record;
    }
    // Nothing was found on the way up, so the result is the same blank record that
    // ReadSecurityDescriptor starts from, without owner or DACL.
    return SecurityRecord();
}

// Replaces the key's own descriptor and logs the change. An unknown key throws, and then nothing
// is logged.
void StoreKeySecurityRecord(const std::u16string &keyPath, const SecurityRecord &record)
{
    // Must be read before the write, which would otherwise hide the old state. It is the effective
    // security, so for a key without a descriptor of its own the log shows what it had from an
    // ancestor.
    KeySecurity before = Describe(EffectiveKeySecurityRecord(keyPath));
    if (!ntm::reg::SetKeySecurity(keyPath,
                                  WriteSelfRelative(record, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)))
        throw std::invalid_argument("no key " + Utf8(keyPath));
    BootState<SecurityState>().log.push_back(SecurityChange{keyPath, before, Describe(record)});
}

// Stores a description on the key like StoreKeySecurityRecord, but adds no entry to the log.
void SetKeySecurity(const std::u16string &keyPath, const KeySecurity &security)
{
    if (!ntm::reg::SetKeySecurity(keyPath, WriteSelfRelative(FromDescription(security), OWNER_SECURITY_INFORMATION |
                                                                                        DACL_SECURITY_INFORMATION)))
        throw std::invalid_argument("no key " + Utf8(keyPath));
}

// Reports the key's own descriptor and does not climb, so nullopt tells a key that relies on its
// ancestors from one with its own. EffectiveKeySecurity gives the resolved answer.
std::optional<KeySecurity> KeySecurityOf(const std::u16string &keyPath)
{
    std::vector<uint8_t> bytes = ntm::reg::KeySecurity(keyPath);
    SecurityRecord record;
    if (bytes.empty() || !ReadSecurityDescriptor(bytes.data(), &record))
        return std::nullopt;
    return Describe(record);
}

KeySecurity EffectiveKeySecurity(const std::u16string &keyPath) { return Describe(EffectiveKeySecurityRecord(keyPath)); }

const std::vector<SecurityChange> &SecurityLog() { return BootState<SecurityState>().log; }

}  // namespace w32

using namespace w32;

extern "C" {

/* The SID lives until FreeSid; a process's SIDs are tracked. */
BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID *pSid)
{
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount == 0 || nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Gathered into an array so that the first nSubAuthorityCount of them can be copied in one
    // step; the remaining arguments are ignored.
    const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                           nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    // Sized by the count, since the SID structure itself declares room for a single sub-authority.
    size_t size = kSidHeader + sizeof(DWORD) * nSubAuthorityCount;
    auto *sid = static_cast<SID *>(calloc(1, size));
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = nSubAuthorityCount;
    sid->IdentifierAuthority = *pIdentifierAuthority;
    memcpy(sid->SubAuthority, subs, sizeof(DWORD) * nSubAuthorityCount);
    // Registers the SID under its text form, with a callback that releases it through FreeSid, so
    // the tracking entry and the memory go together.
    Track("SID", sid, SidText(SidBytes(sid)), [sid] { FreeSid(sid); });
    *pSid = sid;
    return TRUE;
}

// Returns null on success and the pointer itself on failure, as the Win32 function does. A null
// argument is accepted.
PVOID WINAPI FreeSid(PSID pSid)
{
    if (pSid == nullptr)
        return nullptr;
    // Untracking doubles as the ownership test: a pointer that is not tracked, such as one already
    // released, is reported and not passed to free.
    if (!Untrack("SID", pSid)) {
        ReportProblem("FreeSid of a SID that AllocateAndInitializeSid did not return");
        return pSid;
    }
    free(pSid);
    return nullptr;
}

DWORD WINAPI GetLengthSid(PSID pSid) { return ValidSid(pSid) ? (DWORD)SidLength(pSid) : 0; }

BOOL WINAPI IsValidSid(PSID pSid) { return ValidSid(pSid) ? TRUE : FALSE; }

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2)
{
    if (!ValidSid(pSid1) || !ValidSid(pSid2)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Cleared so that a caller seeing FALSE can tell two different valid SIDs from an invalid one,
    // which sets ERROR_INVALID_SID.
    SetLastError(ERROR_SUCCESS);
    return SidBytes(pSid1) == SidBytes(pSid2) ? TRUE : FALSE;
}

// Makes the buffer an empty ACL. Only the header is written; what follows is ignored until AddAce
// fills it, because AceCount is 0.
BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision)
{
    // AclSize is a 16-bit field, so 0xFFFF bytes is the largest length it can record. A length too
    // small for the header gets its own error code.
    if (pAcl == nullptr || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF) {
        SetLastError(nAclLength < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwAclRevision != ACL_REVISION && dwAclRevision != ACL_REVISION_DS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pAcl->AclRevision = (BYTE)dwAclRevision;
    pAcl->Sbz1 = 0;
    pAcl->AclSize = (WORD)nAclLength;
    pAcl->AceCount = 0;
    pAcl->Sbz2 = 0;
    return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid)
{
    return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, AccessMask, pSid);
}

// The entry goes to the end like an allowed one. To take effect against a broader allow entry it
// must be added before it, since AccessCheck lets the earlier entry win.
BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid)
{
    return AddAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, AccessMask, pSid);
}

// Returns a pointer into the caller's ACL, not a copy, so changes made through it alter the ACL
// and it is valid as long as that memory is.
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID *pAce)
{
    size_t used;
    if (pAcl == nullptr || pAce == nullptr || !AclUsed(pAcl, &used) || dwAceIndex >= pAcl->AceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint8_t *p = reinterpret_cast<uint8_t *>(pAcl) + sizeof(ACL);
    // Entries vary in length, so the one at dwAceIndex is reached by stepping over those before
    // it. AclUsed has checked their sizes above.
    for (DWORD i = 0; i < dwAceIndex; i++)
        p += reinterpret_cast<ACE_HEADER *>(p)->AceSize;
    *pAce = p;
    return TRUE;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision)
{
    if (pSecurityDescriptor == nullptr || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // All zero means the absolute form with neither owner nor DACL, the state the Set functions
    // below expect to start from.
    memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor)
{
    SecurityRecord r;
    return ReadSecurityDescriptor(pSecurityDescriptor, &r) ? TRUE : FALSE;
}

DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor)
{
    SecurityRecord r;
    if (!ReadSecurityDescriptor(pSecurityDescriptor, &r))
        return 0;
    const auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(pSecurityDescriptor);
    // The self-relative length is found by packing the parsed parts again: an owner of 16 bytes
    // and a null DACL give 20 + 16 = 36. For the absolute form the structure and the parts it
    // points to are added up.
    if (sd->Control & SE_SELF_RELATIVE)
        return (DWORD)WriteSelfRelative(r, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION).size();
    return (DWORD)(sizeof(SECURITY_DESCRIPTOR) + r.owner.size() + (r.daclPresent ? AclBytes(r.dacl).size() : 0));
}

/* Absolute descriptors only, as documented. */
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted)
{
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_SELF_RELATIVE)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    // Both flags are cleared first so that nothing from an earlier call survives, whichever way
    // bDaclPresent goes.
    sd->Control &= (SECURITY_DESCRIPTOR_CONTROL) ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    if (bDaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        if (bDaclDefaulted)
            sd->Control |= SE_DACL_DEFAULTED;
        // The pointer is stored and the ACL is not copied, so it must stay alive and unchanged
        // while the descriptor is used. A null pDacl here means a null DACL, which allows
        // everyone.
        sd->Dacl = pDacl;
    } else {
        sd->Dacl = nullptr;
    }
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL *pDacl,
                                      LPBOOL lpbDaclDefaulted)
{
    const auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(pSecurityDescriptor);
    if (sd == nullptr || lpbDaclPresent == nullptr || pDacl == nullptr || lpbDaclDefaulted == nullptr ||
        sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *lpbDaclPresent = (sd->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *lpbDaclDefaulted = (sd->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    // A self-relative descriptor holds an offset, which is turned into a pointer inside the
    // descriptor's own block; offset 0 becomes null.
    if (sd->Control & SE_SELF_RELATIVE) {
        const auto *rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(pSecurityDescriptor);
        *pDacl = rel->Dacl != 0 ? reinterpret_cast<PACL>((uint8_t *)pSecurityDescriptor + rel->Dacl) : nullptr;
    } else {
        *pDacl = sd->Dacl;
    }
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted)
{
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_SELF_RELATIVE)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    // Keeps the caller's pointer without checking or copying the SID. Null is accepted and leaves
    // the descriptor without an owner.
    sd->Owner = pOwner;
    sd->Control &= (SECURITY_DESCRIPTOR_CONTROL)~SE_OWNER_DEFAULTED;
    if (bOwnerDefaulted)
        sd->Control |= SE_OWNER_DEFAULTED;
    return TRUE;
}

// Returns a pointer into the descriptor's block for the self-relative form, or the stored pointer
// for the absolute one. It is null when no owner is set, and the call still succeeds.
BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID *pOwner,
                                       LPBOOL lpbOwnerDefaulted)
{
    const auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(pSecurityDescriptor);
    if (sd == nullptr || pOwner == nullptr || lpbOwnerDefaulted == nullptr ||
        sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *lpbOwnerDefaulted = (sd->Control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
    if (sd->Control & SE_SELF_RELATIVE) {
        const auto *rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(pSecurityDescriptor);
        *pOwner = rel->Owner != 0 ? (uint8_t *)pSecurityDescriptor + rel->Owner : nullptr;
    } else {
        *pOwner = sd->Owner;
    }
    return TRUE;
}

}  // extern "C"
