#include "platform/HandleFiles.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/RaceProbe.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

// The native interface, as ntdll exports it. Own names, so nothing clashes
// with the tool chain's partial headers.
using NtStatus = LONG;
struct NtString {
    USHORT length;  // bytes
    USHORT maximumLength;
    PWSTR buffer;
};
struct NtAttributes {
    ULONG length;
    HANDLE rootDirectory;
    NtString* objectName;
    ULONG attributes;
    PVOID securityDescriptor;
    PVOID securityQualityOfService;
};
struct NtIoStatus {
    union {
        NtStatus status;
        PVOID pointer;
    };
    ULONG_PTR information;
};
struct NtFullDirInfo {  // FILE_FULL_DIR_INFORMATION
    ULONG nextEntryOffset;
    ULONG fileIndex;
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime;
    LARGE_INTEGER endOfFile, allocationSize;
    ULONG fileAttributes;
    ULONG fileNameLength;  // bytes
    ULONG eaSize;          // the reparse tag, for a reparse point
    WCHAR fileName[1];
};
struct NtBasicInfo {  // FILE_BASIC_INFORMATION
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime;
    ULONG fileAttributes;
};
struct NtTagInfo {  // FILE_ATTRIBUTE_TAG_INFORMATION
    ULONG fileAttributes;
    ULONG reparseTag;
};
struct NtStandardInfo {  // FILE_STANDARD_INFORMATION
    LARGE_INTEGER allocationSize, endOfFile;
    ULONG numberOfLinks;
    BOOLEAN deletePending, directory;
};
struct NtDispositionInfo {
    BOOLEAN deleteFile;
};

using NtCreateFileFn = NtStatus(NTAPI*)(PHANDLE, ACCESS_MASK, NtAttributes*, NtIoStatus*, PLARGE_INTEGER, ULONG, ULONG,
                                        ULONG, ULONG, PVOID, ULONG);
using NtQueryDirectoryFileFn = NtStatus(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, NtIoStatus*, PVOID, ULONG, ULONG,
                                                BOOLEAN, NtString*, BOOLEAN);
using NtFileInfoFn = NtStatus(NTAPI*)(HANDLE, NtIoStatus*, PVOID, ULONG, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NtStatus);

constexpr ULONG kFileOpen = 1, kFileCreate = 2, kFileOpenIf = 3;
constexpr ULONG kDirectoryFile = 0x1, kSequentialOnly = 0x4, kSynchronousIo = 0x20, kNonDirectoryFile = 0x40, kForBackup = 0x4000, kOpenReparsePoint = 0x200000;
constexpr ULONG kObjCaseInsensitive = 0x40;
constexpr ULONG kFullDirectoryInformation = 2, kBasicInformation = 4, kStandardInformation = 5,
                kRenameInformation = 10, kDispositionInformation = 13,
                kAttributeTagInformation = 35;
constexpr NtStatus kNoMoreFiles = NtStatus(0x80000006);

struct Native {
    NtCreateFileFn createFile = ProcAddress<NtCreateFileFn>(L"ntdll.dll", "NtCreateFile");
    NtQueryDirectoryFileFn queryDirectory = ProcAddress<NtQueryDirectoryFileFn>(L"ntdll.dll", "NtQueryDirectoryFile");
    NtFileInfoFn queryInformation = ProcAddress<NtFileInfoFn>(L"ntdll.dll", "NtQueryInformationFile");
    NtFileInfoFn setInformation = ProcAddress<NtFileInfoFn>(L"ntdll.dll", "NtSetInformationFile");
    RtlNtStatusToDosErrorFn toDosError = ProcAddress<RtlNtStatusToDosErrorFn>(L"ntdll.dll", "RtlNtStatusToDosError");
    bool Usable() const { return createFile && queryDirectory && queryInformation && setInformation && toDosError; }
};

const Native& Nt()
{
    static const Native native;
    return native;
}

// Sets the thread's error from a status; false for a failure.
bool Succeeded(NtStatus status)
{
    if (status >= 0) return true;
    SetLastError(Nt().toDosError ? Nt().toDosError(status) : ERROR_GEN_FAILURE);
    return false;
}

NtString StringOf(const std::wstring& s)
{
    const USHORT bytes = USHORT(std::min<size_t>(s.size() * sizeof(wchar_t), 0xFFFE));
    return {bytes, bytes, const_cast<PWSTR>(s.c_str())};
}

// The native name of an exact path: "\??\C:\..." for "\\?\C:\...".
std::wstring NativeName(const std::wstring& path)
{
    std::wstring exact = ExactPath(path);
    if (exact.rfind(L"\\\\?\\", 0) == 0) exact.replace(0, 4, L"\\??\\");
    return exact;
}

// Opens name relative to root (or a full native name with no root); a
// reparse point at its end is opened itself unless follow is set.
UniqueFile OpenNative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                      ULONG options, PSECURITY_DESCRIPTOR descriptor, ULONG attributes = 0, bool follow = false)
{
    if (!Nt().Usable()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return UniqueFile();
    }
    NtString text = StringOf(name);
    NtAttributes oa{sizeof(NtAttributes), root, &text, kObjCaseInsensitive, descriptor, nullptr};
    NtIoStatus io{};
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!Succeeded(Nt().createFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share, disposition,
                                   options | kSynchronousIo | (follow ? 0 : kOpenReparsePoint) | kForBackup,
                                   nullptr, 0)))
        return UniqueFile();
    return UniqueFile(h);
}

struct DirEntry {
    std::wstring name;
    DWORD attributes;
    DWORD tag;
};

// Every entry of the folder held by dir, "." and ".." left out; with a
// mask, only the entries it matches (a folder handle keeps the mask of its
// first listing). False when the folder cannot be listed, or nothing
// matches the mask.
bool ListByHandle(HANDLE dir, std::vector<DirEntry>& out, const std::wstring* mask = nullptr)
{
    std::vector<unsigned char> buf(64 * 1024);
    bool restart = true;
    for (;;) {
        NtIoStatus io{};
        NtString pattern = mask ? StringOf(*mask) : NtString{};
        const NtStatus status = Nt().queryDirectory(dir, nullptr, nullptr, nullptr, &io, buf.data(), ULONG(buf.size()),
                                                    kFullDirectoryInformation, FALSE, mask ? &pattern : nullptr,
                                                    restart);
        restart = false;
        if (status == kNoMoreFiles) return true;
        if (!Succeeded(status)) return false;
        if (io.information == 0) return true;
        size_t offset = 0;
        for (;;) {
            const auto* e = reinterpret_cast<const NtFullDirInfo*>(buf.data() + offset);
            std::wstring name(e->fileName, e->fileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                out.push_back({std::move(name), e->fileAttributes,
                               (e->fileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->eaSize : 0});
            if (!e->nextEntryOffset) break;
            offset += e->nextEntryOffset;
        }
    }
}

constexpr int kMaxDeleteDepth = 1024;

// The entry name in the folder held by dir as the folder lists it now.
// Read through a handle of its own: a folder handle keeps the pattern of
// its first listing. Asked with its last letter as a wildcard, so that the
// folder is read as a listing, not looked up by name (Wine answers a lookup
// by name through a link, and shows a link as one only in a listing); the
// entry of exactly that name is taken, and where a case-sensitive file
// system holds names that differ only in case ("AppPath" and "apppath"),
// the one spelt as asked. False when it is not there.
bool ListOne(HANDLE dir, const std::wstring& name, DirEntry& out)
{
    if (name.empty()) return false;
    UniqueFile again = OpenNative(dir, L"", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  kFileOpen, kDirectoryFile, nullptr);
    std::wstring pattern = name;
    pattern.back() = L'?';
    std::vector<DirEntry> matches;
    if (!again || !ListByHandle(again.get(), matches, &pattern)) return false;
    DirEntry* found = nullptr;
    for (DirEntry& e : matches) {
        if (e.name == name) {
            found = &e;
            break;
        }
        if (!found && SameText(e.name, name)) found = &e;
    }
    if (!found) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    out = std::move(*found);
    return true;
}

bool EmptyBelow(HANDLE dir, int depth)
{
    std::vector<DirEntry> entries;
    if (!ListByHandle(dir, entries)) return false;
    bool all = true;
    for (const DirEntry& e : entries) {
        const bool listedAsLink = IsLinkEntry(e.attributes, e.tag);
        AtRacePlace(L"tree-delete", e.name);
        UniqueFile h = OpenNative(dir, e.name,
                                  DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpen, 0, nullptr);
        FileFacts f;
        if (!h || !ReadFacts(h.get(), f)) {
            all = false;
            continue;
        }
        if (IsLink(f)) {
            // The link itself goes; what it names is never entered.
            all = DeleteByHandle(h.get()) && all;
            continue;
        }
        // Listed as a link, yet the handle shows none: the handle may hold
        // what the link names (some systems open through links whatever is
        // asked). It is left alone, and the folder is not empty.
        if (listedAsLink) {
            all = false;
            continue;
        }
        if (IsFolder(f)) {
            // Swapped for a link since the listing: the handle shows none,
            // but the folder lists one under that name now. Some systems
            // open through a link whatever is asked, so the handle may hold
            // what the link names; it is never entered.
            DirEntry now;
            if (!ListOne(dir, e.name, now) || IsLinkEntry(now.attributes, now.tag)) {
                all = false;
                continue;
            }
            if (depth >= kMaxDeleteDepth || !EmptyBelow(h.get(), depth + 1)) {
                all = false;
                continue;
            }
        }
        all = DeleteByHandle(h.get()) && all;
    }
    return all;
}

}  // namespace

bool IsLinkTag(DWORD tag) { return (tag & 0x20000000) != 0; }

bool IsLinkEntry(DWORD attributes, DWORD tag)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsLinkTag(tag));
}

bool NameEndsInDotOrBlank(const std::wstring& path)
{
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring part = path.substr(start, end - start);
        if (!part.empty() && part != L"." && part != L".." && (part.back() == L'.' || part.back() == L' '))
            return true;
        start = end + 1;
    }
    return false;
}

bool NameParsingAlters(const std::wstring& path)
{
    if (NameEndsInDotOrBlank(path)) return true;
    const size_t slash = path.find_last_of(L"\\/:");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (name.empty()) return false;
    // The base ends at the first dot or colon; blanks before it are dropped.
    std::wstring base = name.substr(0, name.find_first_of(L".:"));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    base = ToUpper(base);
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" || base == L"CONIN$" ||
        base == L"CONOUT$")
        return true;
    if (base.size() == 4 && (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0)) {
        const wchar_t d = base[3];
        return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
    }
    return false;
}

std::wstring ExactPath(const std::wstring& path)
{
    if (path.empty()) return {};
    if (path.rfind(L"\\\\?\\", 0) == 0) return path;
    const bool unc = path.rfind(L"\\\\", 0) == 0;
    const bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
    const bool dotted = (L"\\" + path + L"\\").find(L"\\.\\") != std::wstring::npos ||
                        (L"\\" + path + L"\\").find(L"\\..\\") != std::wstring::npos;
    std::wstring full = path;
    if (!(unc || drive) || dotted) {
        // Only the folder part is made full: the last name stays exactly.
        const std::wstring dir = ExtractFilePath(path);
        const std::wstring name = ExtractFileName(path);
        std::vector<wchar_t> buf(dir.size() + MAX_PATH);
        for (;;) {
            const DWORD n = GetFullPathNameW(dir.empty() ? L"." : dir.c_str(), DWORD(buf.size()), buf.data(), nullptr);
            if (n == 0) return L"\\\\?\\" + path;
            if (n < buf.size()) {
                full = IncludeTrailingBackslash(std::wstring(buf.data(), n)) + name;
                break;
            }
            buf.resize(n + 1);
        }
        if (full.rfind(L"\\\\?\\", 0) == 0) return full;
        if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
        return L"\\\\?\\" + full;
    }
    if (unc) return L"\\\\?\\UNC\\" + path.substr(2);
    return L"\\\\?\\" + path;
}

bool ReadFacts(HANDLE h, FileFacts& facts)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    facts.attributes = info.dwFileAttributes;
    facts.links = info.nNumberOfLinks;
    facts.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.created = info.ftCreationTime;
    facts.accessed = info.ftLastAccessTime;
    facts.written = info.ftLastWriteTime;
    facts.disk = GetFileType(h) == FILE_TYPE_DISK;
    facts.reparseTag = 0;
    if (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        NtTagInfo tag{};
        NtIoStatus io{};
        if (Nt().queryInformation &&
            Nt().queryInformation(h, &io, &tag, sizeof(tag), kAttributeTagInformation) >= 0)
            facts.reparseTag = tag.reparseTag;
    }
    return true;
}

bool ReadLinkFacts(HANDLE h, FileFacts& facts)
{
    if (!Nt().queryInformation) return false;
    NtIoStatus io{};
    NtTagInfo tag{};
    NtStandardInfo standard{};
    if (!Succeeded(Nt().queryInformation(h, &io, &tag, sizeof(tag), kAttributeTagInformation)) ||
        !Succeeded(Nt().queryInformation(h, &io, &standard, sizeof(standard), kStandardInformation)))
        return false;
    facts.attributes = tag.fileAttributes;
    facts.reparseTag = (tag.fileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.reparseTag : 0;
    facts.links = standard.numberOfLinks;
    facts.size = uint64_t(standard.endOfFile.QuadPart);
    return true;
}

UniqueFile OpenNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD flags)
{
    const std::wstring exact = ExactPath(path);
    if (exact.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return UniqueFile();
    }
    return UniqueFile(CreateFileW(exact.c_str(), access, share, nullptr, OPEN_EXISTING,
                                  flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

namespace {

UniqueFile CreateHeld(HANDLE root, const std::wstring& name, PSECURITY_DESCRIPTOR descriptor, DWORD& error)
{
    UniqueFile h = OpenNative(root, name,
                              FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                                  READ_CONTROL | WRITE_DAC,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, kFileCreate, kDirectoryFile, descriptor,
                              FILE_ATTRIBUTE_DIRECTORY);
    error = h ? ERROR_SUCCESS : GetLastError();
    return h;
}

}  // namespace

UniqueFile CreateHeldFolder(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, DWORD& error)
{
    return CreateHeld(nullptr, NativeName(ExcludeTrailingBackslash(path)), descriptor, error);
}

bool IsSameObject(HANDLE h, const std::wstring& path)
{
    UniqueFile there = OpenNoFollow(ExcludeTrailingBackslash(path), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    return there && GetFileInformationByHandle(h, &a) && GetFileInformationByHandle(there.get(), &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

UniqueFile CreateHeldFolderIn(HANDLE dir, const std::wstring& name, PSECURITY_DESCRIPTOR descriptor, DWORD& error)
{
    if (name.empty() || name.find(L'\\') != std::wstring::npos || name == L"." || name == L"..") {
        error = ERROR_INVALID_NAME;
        return UniqueFile();
    }
    return CreateHeld(dir, name, descriptor, error);
}

UniqueFile OpenEntryIn(HANDLE dir, const std::wstring& name, DWORD access, bool& link)
{
    link = false;
    if (name.empty() || name.find(L'\\') != std::wstring::npos || name == L"." || name == L"..") {
        SetLastError(ERROR_INVALID_NAME);
        return UniqueFile();
    }
    UniqueFile h = OpenNative(dir, name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpen, 0,
                              nullptr);
    if (!h) return h;
    FileFacts f;
    DirEntry listed;
    if (!ReadFacts(h.get(), f)) return UniqueFile();
    if (!ListOne(dir, name, listed)) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // gone, or renamed, since the open
        return UniqueFile();
    }
    link = IsLink(f) || IsLinkEntry(listed.attributes, listed.tag);
    return h;
}

UniqueFile OpenFolderBelow(HANDLE root, const std::wstring& relative, bool create, DWORD share)
{
    if (!Nt().Usable()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return UniqueFile();
    }
    UniqueFile current;
    size_t pos = 0;
    while (pos < relative.size()) {
        size_t next = relative.find(L'\\', pos);
        if (next == std::wstring::npos) next = relative.size();
        const std::wstring name = relative.substr(pos, next - pos);
        pos = next + 1;
        if (name.empty()) continue;
        if (name == L"." || name == L"..") {
            SetLastError(ERROR_INVALID_NAME);
            return UniqueFile();
        }
        const HANDLE parent = current ? current.get() : root;
        UniqueFile h = OpenNative(parent, name,
                                  FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                      (create ? FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY : 0),
                                  share, create ? kFileOpenIf : kFileOpen, kDirectoryFile, nullptr,
                                  FILE_ATTRIBUTE_DIRECTORY);
        if (!h) return UniqueFile();
        FileFacts f;
        DirEntry listed;
        if (!ReadFacts(h.get(), f)) return UniqueFile();
        if (IsLink(f) || !IsFolder(f)) {
            SetLastError(ERROR_CANT_ACCESS_FILE);
            return UniqueFile();
        }
        if (!ListOne(parent, name, listed)) {
            SetLastError(ERROR_PATH_NOT_FOUND);  // gone, or renamed, since the open
            return UniqueFile();
        }
        if (IsLinkEntry(listed.attributes, listed.tag)) {
            SetLastError(ERROR_CANT_ACCESS_FILE);
            return UniqueFile();
        }
        current = std::move(h);
    }
    if (current) return current;
    HANDLE again = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), root, GetCurrentProcess(), &again, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return UniqueFile();
    return UniqueFile(again);
}

UniqueFile OpenFolderFromRoot(const std::wstring& path, const LinkOnPath& onLink, std::wstring& refusal)
{
    refusal.clear();
    if (!Nt().Usable()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return UniqueFile();
    }
    std::wstring p = ExcludeTrailingBackslash(path);
    // Every name in its long form: each is then matched against its
    // folder's listing ("ADMINI~1" is listed as "Administrator").
    std::vector<wchar_t> longer(p.size() + MAX_PATH);
    const DWORD n = GetLongPathNameW(p.c_str(), longer.data(), DWORD(longer.size()));
    if (n > 0 && n < longer.size()) p.assign(longer.data(), n);
    if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) p = L"\\\\" + p.substr(8);
    else if (p.rfind(L"\\\\?\\", 0) == 0) p = p.substr(4);
    // The volume's root: "C:\" or "\\server\share\"; pos is at the
    // backslash that ends it.
    size_t pos = std::wstring::npos;
    if (p.rfind(L"\\\\", 0) == 0) {
        const size_t server = p.find(L'\\', 2);
        if (server != std::wstring::npos && server > 2) pos = std::min(p.find(L'\\', server + 1), p.size());
    } else if (p.size() >= 2 && p[1] == L':' && (p.size() == 2 || p[2] == L'\\')) {
        pos = 2;
    }
    if (pos == std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return UniqueFile();
    }
    constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    UniqueFile current(CreateFileW(ExactPath(p.substr(0, pos) + L"\\").c_str(), kFolderAccess | SYNCHRONIZE, kAll,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!current) return current;
    while (pos < p.size()) {
        const size_t next = std::min(p.find(L'\\', pos + 1), p.size());
        const std::wstring name = p.substr(pos + 1, next - pos - 1);
        const std::wstring at = p.substr(0, next);
        const bool last = next == p.size();
        pos = next;
        if (name.empty()) continue;
        if (name == L"." || name == L"..") {
            SetLastError(ERROR_INVALID_NAME);
            return UniqueFile();
        }
        // A folder opened is held: whatever is put at its name afterwards,
        // the names below are opened relative to this handle.
        UniqueFile h = OpenNative(current.get(), name, kFolderAccess, kAll, kFileOpen, 0, nullptr);
        if (!h) return UniqueFile();
        FileFacts f;
        DirEntry listed;
        if (!ReadFacts(h.get(), f)) return UniqueFile();
        if (!ListOne(current.get(), name, listed)) {
            // Gone, or renamed, since the open; or the folder cannot be listed.
            if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND);
            return UniqueFile();
        }
        if (!IsLink(f) && !IsLinkEntry(listed.attributes, listed.tag)) {
            if (!IsFolder(f)) {
                SetLastError(ERROR_DIRECTORY);
                return UniqueFile();
            }
            current = std::move(h);
            continue;
        }
        // A link: held shared for reading only while it is judged and gone
        // through, so that it can be neither changed nor replaced meanwhile.
        h.reset();
        UniqueFile link = OpenNative(current.get(), name, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                     kFileOpen, 0, nullptr);
        if (!link) return UniqueFile();
        refusal = onLink(at, link.get(), last);
        if (!refusal.empty()) {
            SetLastError(ERROR_CANT_ACCESS_FILE);
            return UniqueFile();
        }
        UniqueFile through = OpenNative(current.get(), name, kFolderAccess, kAll, kFileOpen, kDirectoryFile, nullptr,
                                        0, true);
        if (!through) return UniqueFile();
        current = std::move(through);
    }
    return current;
}

UniqueFile OpenFileBelow(HANDLE root, const std::wstring& relative)
{
    const size_t cut = relative.rfind(L'\\');
    const std::wstring name = cut == std::wstring::npos ? relative : relative.substr(cut + 1);
    if (name.empty() || name == L"." || name == L"..") {
        SetLastError(ERROR_INVALID_NAME);
        return UniqueFile();
    }
    constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    UniqueFile dir = OpenFolderBelow(root, cut == std::wstring::npos ? L"" : relative.substr(0, cut), false, kAll);
    if (!dir) return UniqueFile();
    // A folder, or a folder's link, at the name opens too: its caller's
    // checks through the handle name it for what it is.
    return OpenNative(dir.get(), name, GENERIC_READ, kAll, kFileOpen, kSequentialOnly, nullptr);
}

UniqueFile CreateFileIn(HANDLE dir, const std::wstring& name, DWORD attributes)
{
    if (name.empty() || name.find(L'\\') != std::wstring::npos || name == L"." || name == L"..") {
        SetLastError(ERROR_INVALID_NAME);
        return UniqueFile();
    }
    return OpenNative(dir, name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0, kFileCreate, kNonDirectoryFile,
                      nullptr, attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
}

bool DeleteByHandle(HANDLE h)
{
    if (!Nt().Usable()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    NtIoStatus io{};
    NtBasicInfo basic{};
    if (Nt().queryInformation(h, &io, &basic, sizeof(basic), kBasicInformation) >= 0 &&
        (basic.fileAttributes & FILE_ATTRIBUTE_READONLY)) {
        NtBasicInfo plain{};  // zero times: left as they are
        plain.fileAttributes = (basic.fileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
        if (basic.fileAttributes & FILE_ATTRIBUTE_DIRECTORY) plain.fileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        Nt().setInformation(h, &io, &plain, sizeof(plain), kBasicInformation);
    }
    NtDispositionInfo dispose{TRUE};
    return Succeeded(Nt().setInformation(h, &io, &dispose, sizeof(dispose), kDispositionInformation));
}

bool DeleteEntryIn(HANDLE dir, const std::wstring& name)
{
    bool link = false;
    UniqueFile entry = OpenEntryIn(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, link);
    return entry && !link && DeleteByHandle(entry.get());
}

namespace {

// FILE_RENAME_INFORMATION: ReplaceIfExists, RootDirectory, FileNameLength,
// then the name (native, or relative to the root).
bool Rename(HANDLE h, HANDLE root, const std::wstring& name, bool replace)
{
    if (!Nt().Usable()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    struct RenameHead {
        BOOLEAN replaceIfExists;
        HANDLE rootDirectory;
        ULONG fileNameLength;
    };
    const size_t nameOffset = offsetof(RenameHead, fileNameLength) + sizeof(ULONG);
    std::vector<BYTE> info(nameOffset + name.size() * sizeof(wchar_t) + sizeof(wchar_t));
    auto* head = reinterpret_cast<RenameHead*>(info.data());
    head->replaceIfExists = replace ? TRUE : FALSE;
    head->rootDirectory = root;
    head->fileNameLength = ULONG(name.size() * sizeof(wchar_t));
    std::memcpy(info.data() + nameOffset, name.c_str(), name.size() * sizeof(wchar_t));
    NtIoStatus io{};
    return Succeeded(Nt().setInformation(h, &io, info.data(), ULONG(info.size()), kRenameInformation));
}

}  // namespace

bool RenameByHandle(HANDLE h, const std::wstring& newPath, bool replace)
{
    return Rename(h, nullptr, NativeName(newPath), replace);
}

bool RenameWithin(HANDLE h, HANDLE dir, const std::wstring& newName)
{
    if (newName.empty() || newName.find(L'\\') != std::wstring::npos || newName == L"." || newName == L"..") {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return Rename(h, dir, newName, false);
}

bool EmptyFolderByHandle(HANDLE dir)
{
    if (!Nt().Usable()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    return EmptyBelow(dir, 0);
}

bool DeleteTreeByHandle(const std::wstring& folder)
{
    UniqueFile h = OpenNoFollow(ExcludeTrailingBackslash(folder),
                                DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    FileFacts f;
    if (!h || !ReadFacts(h.get(), f) || !IsFolder(f) || IsLink(f)) return false;
    if (!EmptyFolderByHandle(h.get())) return false;
    return DeleteByHandle(h.get());
}

}  // namespace pelmo
