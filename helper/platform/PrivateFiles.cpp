/*
 * Builds and applies the access lists that keep the run's folders to Administrators and SYSTEM,
 * hands a finished tree back to the entries its parent passes down, and checks the links on a
 * folder's path before the folder is used. A private descriptor is built once from text and given
 * at creation, then set again through the handle. Handing over works out, with InheritedDacl, what
 * each object would inherit from the list above it, walks the tree through handles, and sets each
 * folder's list only after its entries are done. The link checks read the owners and access lists
 * of links and of the folders holding them. Three probe hooks let tests watch hand-over outcomes
 * and override volume flags and link ownership.
 */
#include "platform/PrivateFiles.h"

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <vector>

#include "platform/FolderWalk.h"
#include "platform/FolderChain.h"
#include "platform/HandleFiles.h"
#include "platform/Handles.h"
#include "platform/Log.h"
#include "platform/NtFiles.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

// Full access for Administrators and SYSTEM, inherited by files and folders
// below; "P": protected from the parent's entries.
const wchar_t kPrivateSddl[] = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

// If the conversion fails, lpSecurityDescriptor stays null; owner holds the converted descriptor
// for as long as the object lives.
struct PrivateDescriptor {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    UniqueLocal owner;
    PrivateDescriptor()
    {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSddl, SDDL_REVISION_1, &sd, nullptr)) {
            owner.reset(sd);
            attributes.lpSecurityDescriptor = sd;
        }
    }
};

}  // namespace

SECURITY_ATTRIBUTES* PrivateSecurity()
{
    // Built once, on first use. A null answer tells callers that no protection can be had; passing
    // null attributes on would silently mean default security.
    static PrivateDescriptor descriptor;
    return descriptor.attributes.lpSecurityDescriptor ? &descriptor.attributes : nullptr;
}

bool MakePrivate(HANDLE object)
{
    SECURITY_ATTRIBUTES* sa = PrivateSecurity();
    if (!sa) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // The list is taken from the private descriptor, so an object made private by handle gets
    // exactly the entries given at creation.
    if (!GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted) || !present) return false;
    // Some systems take no descriptor at creation: it is set again, with
    // the parent's entries kept out.
    return SetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

bool CreatePrivateFolder(const std::wstring& path)
{
    const std::wstring dir = ExcludeTrailingBackslash(path);
    if (dir.empty()) return false;
    // CreateDirectoryW fails when the name already exists, so an existing folder, or a link placed
    // there, is never adopted as private.
    if (!CreateDirectoryW(LongPath(dir).c_str(), PrivateSecurity())) return false;
    // BACKUP_SEMANTICS is needed to open a folder at all, and OPEN_REPARSE_POINT keeps a link
    // swapped in at that name from being followed.
    UniqueFile h(CreateFileW(LongPath(dir).c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
    if (h && MakePrivate(h.get())) return true;
    // Saved because closing the handle and removing the folder may overwrite the last error, and
    // the caller must see the first failure's code.
    const DWORD error = GetLastError();
    h.reset();
    RemoveDirectoryW(LongPath(dir).c_str());  // never left behind half-protected
    SetLastError(error);
    return false;
}

bool ShareWithParent(const std::wstring& path)
{
    // An empty list set with the unprotected flag drops the object's explicit entries and lets the
    // parent's inheritable entries apply again.
    ACL empty;
    if (!InitializeAcl(&empty, sizeof(empty), ACL_REVISION)) return false;
    std::wstring p = LongPath(ExcludeTrailingBackslash(path));
    return SetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &empty, nullptr) == ERROR_SUCCESS;
}

bool ShareWithParent(HANDLE object)
{
    ACL empty;
    if (!InitializeAcl(&empty, sizeof(empty), ACL_REVISION)) return false;
    return SetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, &empty, nullptr) == ERROR_SUCCESS;
}

namespace {

// One entry still to be written. sid points into the parent list or at the owner or group given,
// so those must outlive InheritedDacl's build.
struct InheritedAce {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    PSID sid;
};

bool IsCreatorSid(PSID sid, DWORD rid)
{
    SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
    PSID known = nullptr;
    // The creator-authority SID with the single sub-authority rid; an allocation failure answers
    // false.
    if (!AllocateAndInitializeSid(&creator, 1, rid, 0, 0, 0, 0, 0, 0, 0, &known)) return false;
    const bool same = EqualSid(sid, known) != FALSE;
    FreeSid(known);
    return same;
}

constexpr ACCESS_MASK kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

// Generic bits are mapped to their file rights and then cleared, so an entry that takes effect on
// an object carries specific rights: GENERIC_READ becomes FILE_GENERIC_READ.
ACCESS_MASK FileRights(ACCESS_MASK mask)
{
    GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&mask, &map);
    return mask & ~kGenericRights;
}

}  // namespace

// Only a missing parent list or a failed call gives an empty vector; a parent with no entries
// gives a valid list with none. For example, a parent entry OICI GENERIC_ALL for CREATOR OWNER on
// a folder owned by X yields X with FILE_ALL_ACCESS, plus the original as OICI inherit-only; on a
// file it yields only X's entry.
std::vector<BYTE> InheritedDacl(PACL parent, bool folder, PSID owner, PSID group)
{
    if (!parent) return {};
    std::vector<InheritedAce> aces;
    for (DWORD i = 0; i < parent->AceCount; ++i) {
        void* raw = nullptr;
        // One unreadable entry abandons the whole list rather than pass on part of it.
        if (!GetAce(parent, i, &raw)) return {};
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        // Allowing and denying entries share one layout; the others
        // (audits, object entries) are not the run's to pass on.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        PSID sid = PSID(const_cast<DWORD*>(&ace->SidStart));
        const BYTE flags = header->AceFlags;
        const bool objects = flags & OBJECT_INHERIT_ACE, containers = flags & CONTAINER_INHERIT_ACE,
                   once = flags & NO_PROPAGATE_INHERIT_ACE;
        const bool creatorOwner = IsCreatorSid(sid, SECURITY_CREATOR_OWNER_RID),
                   creatorGroup = IsCreatorSid(sid, SECURITY_CREATOR_GROUP_RID);
        // Creator entries take the child's owner or group. When that is null, the effective entry
        // is skipped, while an inherit-only copy may still be passed on.
        PSID effectiveSid = creatorOwner ? owner : creatorGroup ? group : sid;
        const auto effective = [&] {
            if (effectiveSid) aces.push_back({header->AceType, INHERITED_ACE, FileRights(ace->Mask), effectiveSid});
        };
        // A file takes only object-inheritable entries, as effective entries, and passes nothing
        // on.
        if (!folder) {
            if (objects) effective();
            continue;
        }
        if (containers) {
            // No-propagate: the entry applies to this folder and goes no further.
            if (once) {
                effective();
                continue;
            }
            // Only the two inherit bits carry over; the parent entry's own no-propagate and
            // inherit-only bits do not describe the child's copy.
            const BYTE passed = BYTE(flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
            // A creator SID or a generic right cannot take effect as written, so the folder gets a
            // mapped effective entry and an inherit-only original.
            if (creatorOwner || creatorGroup || (ace->Mask & kGenericRights)) {
                // Split: what applies to the folder, and the original to pass on.
                effective();
                aces.push_back({header->AceType, BYTE(passed | INHERIT_ONLY_ACE | INHERITED_ACE), ace->Mask, sid});
            } else {
                aces.push_back({header->AceType, BYTE(passed | INHERITED_ACE), ace->Mask, sid});
            }
            continue;
        }
        // An object-only entry does not apply to a folder and is kept inherit-only for the files
        // below. With no-propagate it would reach no file below, so it is dropped.
        if (objects && !once)
            aces.push_back({header->AceType, BYTE(OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE), ace->Mask,
                            sid});
    }
    DWORD size = sizeof(ACL);
    // Denied entries share the allowed layout, whose last DWORD is the SID's start. A SID with 2
    // sub-authorities is 16 bytes, so its entry is 12 - 4 + 16 = 24 bytes, after the 8-byte list
    // header.
    for (const InheritedAce& a : aces) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(a.sid);
    std::vector<BYTE> out(size);
    auto* acl = reinterpret_cast<PACL>(out.data());
    if (!InitializeAcl(acl, size, ACL_REVISION)) return {};
    // Entries are added in the order gathered, which keeps the parent's order.
    for (const InheritedAce& a : aces) {
        const BOOL added = a.type == ACCESS_ALLOWED_ACE_TYPE ? AddAccessAllowedAceEx(acl, ACL_REVISION, a.flags, a.mask, a.sid)
                                                             : AddAccessDeniedAceEx(acl, ACL_REVISION, a.flags, a.mask, a.sid);
        if (!added) return {};
    }
    return out;
}

namespace {

// The descriptor of an access list as inherited: marked so, not protected.
bool MakeInheritedDescriptor(SECURITY_DESCRIPTOR& sd, std::vector<BYTE>& acl)
{
    // The descriptor points into acl's buffer, so acl must outlive every use of sd. The control
    // call sets auto-inherited and clears protected in one step.
    return InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE) &&
           SetSecurityDescriptorControl(&sd, SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED, SE_DACL_AUTO_INHERITED);
}

struct SidText {
    PSID sid = nullptr;
    explicit SidText(const std::wstring& text)
    {
        // Empty text, or a failed conversion, leaves sid null, and creator entries then get no
        // effective copy.
        if (!text.empty()) ConvertStringSidToSidW(text.c_str(), &sid);
    }
    ~SidText() { LocalFree(sid); }
};

}  // namespace

// The same computation for text in and text out. Any failure, including a parent with no access
// list, gives an empty string.
std::wstring InheritedDaclText(const std::wstring& parentSddl, bool folder, const std::wstring& owner,
                               const std::wstring& group)
{
    PSECURITY_DESCRIPTOR parent = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(parentSddl.c_str(), SDDL_REVISION_1, &parent, nullptr))
        return {};
    UniqueLocal parentOwner(parent);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(parent, &present, &dacl, &defaulted) || !present) return {};
    SidText ownerSid(owner), groupSid(group);
    std::vector<BYTE> acl = InheritedDacl(dacl, folder, ownerSid.sid, groupSid.sid);
    SECURITY_DESCRIPTOR sd;
    if (acl.empty() || !MakeInheritedDescriptor(sd, acl)) return {};
    return DaclTextOf(&sd);
}

namespace {

// Atomic so that a test can set it while worker threads report.
std::atomic<HandOverProbe> g_handOverProbe{nullptr};

void Tell(const std::wstring& relative, HandOver what)
{
    // The probe sees every outcome; only the entries left unchanged are written to the log.
    if (const HandOverProbe probe = g_handOverProbe) probe(relative, what);
    if (what != HandOver::OwnAccessList && what != HandOver::Failed)
        WriteLog(L"Left as the run made it, when handed to the user: " + relative +
                 (what == HandOver::LeftLink ? L" (a link)" : L" (a file with more than one name)"));
}

// The access list and owner and group of an object, read through its handle.
bool ReadDescriptor(HANDLE h, std::vector<BYTE>& sd)
{
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    // The first call only asks for the size, and a size of 0 means the descriptor cannot be read.
    GetKernelObjectSecurity(h, what, nullptr, 0, &needed);
    if (!needed) return false;
    sd.resize(needed);
    return GetKernelObjectSecurity(h, what, sd.data(), needed, &needed) != FALSE;
}

// Bounds the recursion of ShareBelow; a folder at that depth keeps its entries unchanged but is
// still counted a failure.
constexpr int kMaxShareDepth = 1024;

bool ShareBelow(HANDLE dir, PACL dirAcl, const std::wstring& prefix, int depth)
{
    std::vector<nt::DirEntry> entries;
    if (!nt::ListByHandle(dir, entries)) return false;
    bool all = true;
    for (const nt::DirEntry& e : entries) {
        const std::wstring relative = prefix + e.name;
        // Each entry is opened relative to the held folder's handle, never by full path, so a name
        // swapped higher up cannot redirect the walk.
        UniqueFile h = nt::OpenNative(dir, e.name, READ_CONTROL | WRITE_DAC | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nt::kFileOpen, 0, nullptr);
        FileFacts f;
        if (!h || !ReadFacts(h.get(), f)) {
            Tell(relative, HandOver::Failed);
            all = false;
            continue;
        }
        // A link is neither followed nor given a new list; either the handle or the listing may
        // show it.
        if (IsLink(f) || IsLinkEntry(e.attributes, e.tag)) {
            Tell(relative, HandOver::LeftLink);
            continue;
        }
        // A file's access list is shared by all of its names, and another name may lie outside
        // this tree, so it is left as it is.
        if (!IsFolder(f) && f.links > 1) {
            Tell(relative, HandOver::LeftSecondName);
            continue;
        }
        // Its own list is worked out first; the entries below get theirs
        // from it, and it is set once they have.
        std::vector<BYTE> own;
        PSID owner = nullptr, group = nullptr;
        BOOL defaulted = FALSE;
        // When the descriptor cannot be read, owner and group stay null, and creator entries then
        // get no effective copy.
        if (ReadDescriptor(h.get(), own)) {
            GetSecurityDescriptorOwner(own.data(), &owner, &defaulted);
            GetSecurityDescriptorGroup(own.data(), &group, &defaulted);
        }
        std::vector<BYTE> acl = InheritedDacl(dirAcl, IsFolder(f), owner, group);
        if (IsFolder(f)) {
            // Depth, a list that could not be built, or any failure below marks the whole result
            // failed, while the walk continues with the next entry.
            if (depth >= kMaxShareDepth || acl.empty() ||
                !ShareBelow(h.get(), reinterpret_cast<PACL>(acl.data()), relative + L"\\", depth + 1))
                all = false;
        }
        SECURITY_DESCRIPTOR sd;
        // Only the access list is written; the owner and group stay as they are.
        const bool set = !acl.empty() && MakeInheritedDescriptor(sd, acl) &&
                         SetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION, &sd);
        Tell(relative, set ? HandOver::OwnAccessList : HandOver::Failed);
        all = set && all;
    }
    return all;
}

}  // namespace

void SetHandOverProbe(HandOverProbe probe) { g_handOverProbe = probe; }

// The root's list is built from the parent's inheritable entries and set after everything below
// it. An empty relative name in Tell stands for the root.
bool ShareTreeWithParent(HANDLE root, HANDLE parent)
{
    std::vector<BYTE> parentSd;
    BOOL present = FALSE, defaulted = FALSE;
    PACL parentAcl = nullptr;
    if (!parent || !ReadDescriptor(parent, parentSd) ||
        !GetSecurityDescriptorDacl(parentSd.data(), &present, &parentAcl, &defaulted) || !present || !parentAcl) {
        Tell(L"", HandOver::Failed);
        return false;
    }
    std::vector<BYTE> rootSd;
    PSID owner = nullptr, group = nullptr;
    if (ReadDescriptor(root, rootSd)) {
        GetSecurityDescriptorOwner(rootSd.data(), &owner, &defaulted);
        GetSecurityDescriptorGroup(rootSd.data(), &group, &defaulted);
    }
    std::vector<BYTE> acl = InheritedDacl(parentAcl, true, owner, group);
    if (acl.empty()) {
        Tell(L"", HandOver::Failed);
        return false;
    }
    const bool below = ShareBelow(root, reinterpret_cast<PACL>(acl.data()), L"", 0);
    SECURITY_DESCRIPTOR sd;
    const bool set = MakeInheritedDescriptor(sd, acl) && SetKernelObjectSecurity(root, DACL_SECURITY_INFORMATION, &sd);
    Tell(L"", set ? HandOver::OwnAccessList : HandOver::Failed);
    // True only when every entry below and the root itself were set.
    return below && set;
}

bool HeldFolder::ShareWithParent() const
{
    // The parent handle kept at creation is used when there is one, so the list comes from the
    // folder the tree was actually made in.
    if (m_parent) return ShareTreeWithParent(m_handle.get(), m_parent.get());
    // Read for its access list only: nothing is written through this name.
    UniqueFile parent = OpenNoFollow(ExtractFileDir(ExcludeTrailingBackslash(m_path)), READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    return ShareTreeWithParent(m_handle.get(), parent.get());
}

bool HeldFolder::Remove()
{
    // Emptied through the hold, so nothing below can be swapped meanwhile;
    // the empty folder itself goes once the hold is given up.
    EmptyFolderByHandle(m_handle.get());
    // The hold is given up before removal, since a folder cannot be removed while a handle to it
    // is still open.
    m_handle.reset();
    // The result of emptying is not checked; only the folder's own removal decides the answer.
    return RemoveFolder(m_path);
}

std::unique_ptr<HeldFolder> CreateHeldPrivateFolder(const std::wstring& path, bool protect, HANDLE parent)
{
    const std::wstring dir = ExcludeTrailingBackslash(path);
    if (dir.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    SECURITY_ATTRIBUTES* sa = protect ? PrivateSecurity() : nullptr;
    // Protection is required and cannot be built, so nothing is created rather than a folder with
    // default security.
    if (protect && !sa) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    PSECURITY_DESCRIPTOR sd = sa ? sa->lpSecurityDescriptor : nullptr;
    DWORD error = 0;
    // With a parent handle, the folder is made relative to it under its last name only; otherwise
    // it is made by full path.
    UniqueFile h = parent ? CreateHeldFolderIn(parent, ExtractFileName(dir), sd, error)
                          : CreateHeldFolder(dir, sd, error);
    if (!h) {
        SetLastError(error);
        return nullptr;
    }
    if (protect && !MakePrivate(h.get())) {
        // Never left behind half-protected (the hold has no delete access:
        // a folder it shares could not be opened by anyone who may delete).
        error = GetLastError();
        h.reset();
        if (parent) {
            DeleteEntryIn(parent, ExtractFileName(dir));
        } else {
            RemoveDirectoryW(ExactPath(dir).c_str());
        }
        SetLastError(error);
        return nullptr;
    }
    // The parent made in is kept for its access list (ShareWithParent).
    HANDLE parentCopy = nullptr;
    // A duplicate with read access only is enough for reading the list. A failed duplicate leaves
    // the folder with no kept parent.
    if (parent)
        DuplicateHandle(GetCurrentProcess(), parent, GetCurrentProcess(), &parentCopy, READ_CONTROL, FALSE, 0);
    return std::make_unique<HeldFolder>(IncludeTrailingBackslash(dir), std::move(h),
                                        UniqueFile(parentCopy ? parentCopy : INVALID_HANDLE_VALUE));
}

namespace {
std::atomic<VolumeFlagsProbe> g_volumeFlagsProbe{nullptr};
}  // namespace

void SetVolumeFlagsProbe(VolumeFlagsProbe probe) { g_volumeFlagsProbe = probe; }

bool KeepsAccessLists(const std::wstring& path, HANDLE onVolume)
{
    // The volume's root can be no longer than the path itself, and MAX_PATH more covers what the
    // call may add.
    std::vector<wchar_t> root(path.size() + MAX_PATH);
    if (!GetVolumePathNameW(path.c_str(), root.data(), DWORD(root.size()))) root[0] = 0;
    DWORD flags = 0;
    // Asked through the folder's handle where the system can (Vista on): the
    // volume the folder is on, whatever its path names now.
    using ByHandle = BOOL(WINAPI*)(HANDLE, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD);
    static const ByHandle byHandle = ProcAddress<ByHandle>(L"kernel32.dll", "GetVolumeInformationByHandleW");
    const bool known = onVolume && byHandle && byHandle(onVolume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
    // Read by root name when the handle gives no answer; when neither answers, the volume is taken
    // to keep access lists.
    if (!known && (!root[0] || !GetVolumeInformationW(root.data(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)))
        return true;
    // The probe gets the root text, empty when it could not be found, along with the flags read,
    // and may replace them.
    if (const VolumeFlagsProbe probe = g_volumeFlagsProbe) flags = probe(root.data(), flags);
    return (flags & FS_PERSISTENT_ACLS) != 0;
}

namespace {

// The NT-authority SID with count sub-authorities; rid1 is ignored when count is 1. Administrators
// is (BUILTIN, ADMINS, 2) and SYSTEM is (LOCAL_SYSTEM, 0, 1).
bool IsSid(PSID sid, DWORD rid0, DWORD rid1, BYTE count)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID known = nullptr;
    if (!AllocateAndInitializeSid(&nt, count, rid0, rid1, 0, 0, 0, 0, 0, 0, &known)) return false;
    const bool same = EqualSid(sid, known) != FALSE;
    FreeSid(known);
    return same;
}

}  // namespace

namespace {
std::atomic<LinkOwnerProbe> g_linkOwnerProbe{nullptr};
}  // namespace

void SetLinkOwnerProbe(LinkOwnerProbe probe) { g_linkOwnerProbe = probe; }

namespace {

// True for a descriptor whose owner is Administrators or SYSTEM and whose
// access list grants rights to no one else (entries that only pass to
// objects made below do not count). A missing or null access list grants
// everything to everyone.
bool OnlyAdministratorsMay(PSECURITY_DESCRIPTOR sd, ACCESS_MASK rights)
{
    const auto administrative = [](PSID sid) {
        return IsSid(sid, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2) ||
               IsSid(sid, SECURITY_LOCAL_SYSTEM_RID, 0, 1);
    };
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    // An owner may always change the list, so any owner besides these two refuses.
    if (!sd || !GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner || !administrative(owner)) return false;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for objects made below, not this one
        // Only plain allowing entries count; a denying entry can take rights away but never grant
        // them.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        // Any overlap counts: Users with FILE_READ_DATA alone passes OnlyAdministratorsControl,
        // while Users with DELETE fails it.
        if ((allowed->Mask & rights) && !administrative(PSID(const_cast<DWORD*>(&allowed->SidStart)))) return false;
    }
    return true;
}

}  // namespace

// Generic and maximum-allowed bits are listed too, because entries may carry them unmapped.
bool OnlyAdministratorsControl(PSECURITY_DESCRIPTOR sd)
{
    // Any right that changes the link (its target is written as data or
    // as an attribute), deletes it or changes who may.
    return OnlyAdministratorsMay(sd, FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
                                         DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                         MAXIMUM_ALLOWED);
}

bool OnlyAdministratorsDeleteEntries(PSECURITY_DESCRIPTOR sd)
{
    // FILE_DELETE_CHILD lets its holder remove entries from the folder, whatever the entries' own
    // lists say.
    return OnlyAdministratorsMay(sd, FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED);
}

namespace {

// Owner and access list, read through a handle with the kernel's call:
// nothing is loaded (a library load could fail while WOW64 redirection is
// off).
bool ReadOwnerAndDacl(HANDLE h, std::vector<BYTE>& sd)
{
    DWORD needed = 0;
    // The group is not asked for; a needed size of 0 is treated as failure.
    GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    sd.resize(needed);
    return needed > 0 && GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                 sd.data(), needed, &needed);
}

}  // namespace

bool LinkOwnedByAdministrators(const std::wstring& link, HANDLE h, HANDLE folder)
{
    std::vector<BYTE> sd;
    // The link itself must be controlled by administrators alone. When its folder is given, the
    // folder must also let only them delete entries, or the link could be replaced.
    bool owned = ReadOwnerAndDacl(h, sd) && OnlyAdministratorsControl(sd.data());
    if (owned && folder) {
        // The folder again, for its descriptor: the handle it was opened
        // through lists and traverses only.
        UniqueFile again = nt::OpenNative(folder, L"", READ_CONTROL,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nt::kFileOpen,
                                          nt::kDirectoryFile, nullptr);
        std::vector<BYTE> folderSd;
        owned = again && ReadOwnerAndDacl(again.get(), folderSd) && OnlyAdministratorsDeleteEntries(folderSd.data());
    }
    // The probe gets the computed answer and may replace it.
    if (const LinkOwnerProbe probe = g_linkOwnerProbe) owned = probe(link, owned);
    return owned;
}

FolderOnPath QueryFolderOnPath(const std::wstring& folder)
{
    FolderOnPath q;
    const std::wstring dir = ExcludeTrailingBackslash(folder);
    q.exists = GetFileAttributesW(ExactPath(dir).c_str()) != INVALID_FILE_ATTRIBUTES;
    // A missing folder is reported only as missing; it is not a link.
    if (!q.exists) return q;
    // What a listing shows counts as well as what the handle shows: some
    // systems open through a link whatever is asked.
    q.link = IsReparsePoint(dir);
    UniqueFile h = OpenNoFollow(dir, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    FileFacts f;
    if (h && ReadFacts(h.get(), f) && IsLink(f)) q.link = true;
    // Ownership is read only for a link that could be opened; otherwise it keeps its default.
    if (!q.link || !h) return q;
    q.ownedByAdministrators = LinkOwnedByAdministrators(dir, h.get());
    return q;
}

std::wstring LinkRule(const wchar_t* what, const std::wstring& link, bool last, bool ownedByAdministrators)
{
    // A link as the folder itself is always refused; one higher up is refused unless
    // administrators own it. An empty answer means the folder may be used.
    if (last) return std::wstring(what) + L" is itself a link: " + link;
    if (!ownedByAdministrators) return std::wstring(what) + L" lies under a link the user could have made: " + link;
    return {};
}

namespace {

// Why folder must not be used (what names it in the answer): it is itself
// a link, or a folder on its way is a link Administrators or SYSTEM do not
// own. Empty when it may, or when it does not exist.
std::wstring LinkOnTheWay(const std::wstring& folderPath, const wchar_t* what, const FolderQuery& query)
{
    std::wstring path = ExcludeTrailingBackslash(folderPath);
    // Long-path prefixes are stripped so the walk sees plain components: "\\?\UNC\srv\share\a"
    // becomes "\\srv\share\a".
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) path = L"\\\\" + path.substr(8);
    else if (path.rfind(L"\\\\?\\", 0) == 0) path = path.substr(4);
    // The first folder below the volume's root: "C:\x" or "\\server\share\x".
    size_t pos = 0;
    if (path.rfind(L"\\\\", 0) == 0) {
        pos = path.find(L'\\', 2);
        if (pos != std::wstring::npos) pos = path.find(L'\\', pos + 1);
    } else {
        pos = path.find(L'\\');
    }
    // No component below the root, as in "C:" or "\\srv\share", leaves nothing to check.
    if (pos == std::wstring::npos) return {};
    for (;;) {
        // Every prefix is queried in turn. For "C:\a\b", pos starts at 2; "C:\a" is queried, then
        // "C:\a\b" as the last.
        const size_t next = path.find(L'\\', pos + 1);
        const std::wstring folder = path.substr(0, next);
        const bool last = next == std::wstring::npos;
        // Skips empty components: for "C:\\a", the prefix "C:\" is only pos + 1 long and is not
        // queried.
        if (folder.size() > pos + 1) {
            const FolderOnPath q = query(folder);
            // A folder missing on the way ends the check with no refusal.
            if (!q.exists) return {};
            if (q.link) {
                std::wstring why = LinkRule(what, folder, last, q.ownedByAdministrators);
                if (!why.empty()) return why;
            }
        }
        if (last) return {};
        pos = next;
    }
}

}  // namespace

std::wstring TempRefusal(const std::wstring& temp, const FolderQuery& query)
{
    return LinkOnTheWay(temp, L"the temporary folder", query);
}

namespace {

// The folder opened from its volume's root under the link rule (what names
// it in a refusal).
UniqueFile OpenUnderLinkRule(const std::wstring& folder, const wchar_t* what, std::wstring& refusal)
{
    return OpenFolderFromRoot(folder,
                              [what](const std::wstring& link, HANDLE h, HANDLE folder, bool last) {
                                  // Each link passed to the callback is judged by LinkRule, with
                                  // ownership read from its handle and from its folder's
                                  // descriptor.
                                  return LinkRule(what, link, last, LinkOwnedByAdministrators(link, h, folder));
                              },
                              refusal);
}

}  // namespace

UniqueFile OpenTempFolder(const std::wstring& temp, std::wstring& refusal)
{
    return OpenUnderLinkRule(temp, L"the temporary folder", refusal);
}

UniqueFile OpenListedFolder(const std::wstring& folder, std::wstring& refusal)
{
    return OpenUnderLinkRule(folder, L"the folder it was listed in", refusal);
}

UniqueFile OpenProgramFolder(const std::wstring& folder, std::wstring& refusal)
{
    return OpenUnderLinkRule(folder, L"the program's folder", refusal);
}

std::wstring DaclTextOf(PSECURITY_DESCRIPTOR sd)
{
    LPWSTR text = nullptr;
    // A null descriptor, or a failed conversion, gives an empty string; only the access list is
    // turned into text.
    if (!sd || !ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr))
        return {};
    UniqueLocal textOwner(text);
    // The wstring is built before textOwner frees the buffer, as the return value is made before
    // local destructors run.
    return text;
}

std::wstring DaclText(const std::wstring& path)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring p = LongPath(ExcludeTrailingBackslash(path));
    // Read by name in long-path form, for the access list alone; any failure gives an empty
    // string.
    if (GetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return {};
    UniqueLocal owner(sd);
    return DaclTextOf(sd);
}

}  // namespace pelmo
