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
#include "platform/Text.h"

namespace pelmo {

namespace {

// Full access for Administrators and SYSTEM, inherited by files and folders
// below; "P": protected from the parent's entries.
const wchar_t kPrivateSddl[] = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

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
    static PrivateDescriptor descriptor;
    return descriptor.attributes.lpSecurityDescriptor ? &descriptor.attributes : nullptr;
}

bool MakePrivate(HANDLE object)
{
    SECURITY_ATTRIBUTES* sa = PrivateSecurity();
    if (!sa) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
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
    if (!CreateDirectoryW(LongPath(dir).c_str(), PrivateSecurity())) return false;
    UniqueFile h(CreateFileW(LongPath(dir).c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
    if (h && MakePrivate(h.get())) return true;
    const DWORD error = GetLastError();
    h.reset();
    RemoveDirectoryW(LongPath(dir).c_str());  // never left behind half-protected
    SetLastError(error);
    return false;
}

bool ShareWithParent(const std::wstring& path)
{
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

bool HeldFolder::Remove()
{
    // Emptied through the hold, so nothing below can be swapped meanwhile;
    // the empty folder itself goes once the hold is given up.
    EmptyFolderByHandle(m_handle.get());
    m_handle.reset();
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
    if (protect && !sa) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    PSECURITY_DESCRIPTOR sd = sa ? sa->lpSecurityDescriptor : nullptr;
    DWORD error = 0;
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
    return std::make_unique<HeldFolder>(IncludeTrailingBackslash(dir), std::move(h));
}

namespace {
std::atomic<VolumeFlagsProbe> g_volumeFlagsProbe{nullptr};
}  // namespace

void SetVolumeFlagsProbe(VolumeFlagsProbe probe) { g_volumeFlagsProbe = probe; }

bool KeepsAccessLists(const std::wstring& path, HANDLE onVolume)
{
    std::vector<wchar_t> root(path.size() + MAX_PATH);
    if (!GetVolumePathNameW(path.c_str(), root.data(), DWORD(root.size()))) root[0] = 0;
    DWORD flags = 0;
    // Asked through the folder's handle where the system can (Vista on): the
    // volume the folder is on, whatever its path names now.
    using ByHandle = BOOL(WINAPI*)(HANDLE, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD);
    static const ByHandle byHandle = ProcAddress<ByHandle>(L"kernel32.dll", "GetVolumeInformationByHandleW");
    const bool known = onVolume && byHandle && byHandle(onVolume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
    if (!known && (!root[0] || !GetVolumeInformationW(root.data(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)))
        return true;
    if (const VolumeFlagsProbe probe = g_volumeFlagsProbe) flags = probe(root.data(), flags);
    return (flags & FS_PERSISTENT_ACLS) != 0;
}

namespace {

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

bool OnlyAdministratorsControl(PSECURITY_DESCRIPTOR sd)
{
    const auto administrative = [](PSID sid) {
        return IsSid(sid, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2) ||
               IsSid(sid, SECURITY_LOCAL_SYSTEM_RID, 0, 1);
    };
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!sd || !GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner || !administrative(owner)) return false;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return false;
    // Any right that changes the link (its target is written as data or
    // as an attribute), deletes it or changes who may.
    constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                     MAXIMUM_ALLOWED;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for objects made below, not this one
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kChanges) && !administrative(PSID(const_cast<DWORD*>(&allowed->SidStart)))) return false;
    }
    return true;
}

bool LinkOwnedByAdministrators(const std::wstring& link, HANDLE h)
{
    // Read through the link's own handle with the kernel's call: nothing is
    // loaded (a library load could fail while WOW64 redirection is off).
    DWORD needed = 0;
    GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> sd(needed);
    const bool read = needed > 0 && GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                            sd.data(), needed, &needed);
    bool owned = read && OnlyAdministratorsControl(sd.data());
    if (const LinkOwnerProbe probe = g_linkOwnerProbe) owned = probe(link, owned);
    return owned;
}

FolderOnPath QueryFolderOnPath(const std::wstring& folder)
{
    FolderOnPath q;
    const std::wstring dir = ExcludeTrailingBackslash(folder);
    q.exists = GetFileAttributesW(ExactPath(dir).c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!q.exists) return q;
    // What a listing shows counts as well as what the handle shows: some
    // systems open through a link whatever is asked.
    q.link = IsReparsePoint(dir);
    UniqueFile h = OpenNoFollow(dir, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    FileFacts f;
    if (h && ReadFacts(h.get(), f) && IsLink(f)) q.link = true;
    if (!q.link || !h) return q;
    q.ownedByAdministrators = LinkOwnedByAdministrators(dir, h.get());
    return q;
}

std::wstring LinkRule(const wchar_t* what, const std::wstring& link, bool last, bool ownedByAdministrators)
{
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
    if (pos == std::wstring::npos) return {};
    for (;;) {
        const size_t next = path.find(L'\\', pos + 1);
        const std::wstring folder = path.substr(0, next);
        const bool last = next == std::wstring::npos;
        if (folder.size() > pos + 1) {
            const FolderOnPath q = query(folder);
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
                              [what](const std::wstring& link, HANDLE h, bool last) {
                                  return LinkRule(what, link, last, LinkOwnedByAdministrators(link, h));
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
    if (!sd || !ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr))
        return {};
    UniqueLocal textOwner(text);
    return text;
}

std::wstring DaclText(const std::wstring& path)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring p = LongPath(ExcludeTrailingBackslash(path));
    if (GetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return {};
    UniqueLocal owner(sd);
    return DaclTextOf(sd);
}

}  // namespace pelmo
