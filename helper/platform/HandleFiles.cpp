/*
 * Opens, creates, renames and deletes files and folders through handles and the native calls of
 * the Nt() table, so a name is resolved once and each later step acts on the object that open
 * returned. EmptyBelow is the recursive core of EmptyFolderByHandle and DeleteTreeByHandle. It
 * lists a folder by its handle and opens each entry relative to it. It then checks, through that
 * handle and again through a fresh listing of the one name, that the entry is no link, empties
 * sub-folders first and deletes each entry through DeleteByHandle. The relative calls
 * (CreateHeldFolderIn, OpenEntryIn, CreateFileIn, RenameWithin) reject any name that is empty,
 * holds a backslash, or is "." or "..", so the name stays a single entry of the held folder.
 */
#include "platform/HandleFiles.h"

#include "platform/NtFiles.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/RaceProbe.h"
#include "platform/Text.h"

namespace pelmo {

using namespace nt;

namespace {

// Each nesting level costs one EmptyBelow frame. A sub-folder met at this depth is not entered and
// its parent counts as not emptied, so the stack stays bounded.
constexpr int kMaxDeleteDepth = 1024;

// True only when every entry below dir was deleted. A failed entry does not end the loop: the rest
// are still tried, and all only records the failure. depth counts folder levels from the first
// call, which passes 0.
bool EmptyBelow(HANDLE dir, int depth)
{
    std::vector<DirEntry> entries;
    // When the folder cannot be listed, nothing is deleted and the folder counts as not empty.
    if (!ListByHandle(dir, entries)) return false;
    bool all = true;
    for (const DirEntry& e : entries) {
        // Taken from the listing before the open, so a swap between listing and open shows up
        // below.
        const bool listedAsLink = IsLinkEntry(e.attributes, e.tag);
        AtRacePlace(L"tree-delete", e.name);
        // FILE_LIST_DIRECTORY lets the same handle be listed when the entry is a folder,
        // FILE_WRITE_ATTRIBUTES lets DeleteByHandle clear read-only, and full sharing keeps other
        // openers from blocking the open.
        UniqueFile h = OpenNative(dir, e.name,
                                  DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpen, 0, nullptr);
        FileFacts f;
        // An entry that vanished or could not be opened or read counts as left behind.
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
            // ListOne reads only this name again. When it cannot be found now, the entry is also
            // left.
            if (!ListOne(dir, e.name, now) || IsLinkEntry(now.attributes, now.tag)) {
                all = false;
                continue;
            }
            // Recurses with this entry's own handle, so the sub-folder's entries are opened
            // relative to it and not by path.
            if (depth >= kMaxDeleteDepth || !EmptyBelow(h.get(), depth + 1)) {
                all = false;
                continue;
            }
        }
        // A file with another name elsewhere is left: clearing its read-only
        // attribute to delete this name would change the other one's file.
        if (!IsFolder(f) && f.links > 1) {
            all = false;
            continue;
        }
        // A folder reaches this point only after its whole tree was deleted, because
        // DeleteByHandle needs it empty.
        all = DeleteByHandle(h.get()) && all;
    }
    return all;
}

}  // namespace

// Tests a single bit of the tag; a tag of 0 gives false.
bool IsLinkTag(DWORD tag) { return (tag & 0x20000000) != 0; }

bool IsLinkEntry(DWORD attributes, DWORD tag)
{
    // Without the reparse-point attribute nothing is a link, whatever the tag. With it, tag 0
    // counts as a link: a tag that could not be read is treated as the unsafe case.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsLinkTag(tag));
}

// Fills every field from one GetFileInformationByHandle call. Only a reparse point gets its tag
// queried through the native call. When that call is absent or fails, reparseTag stays 0, which
// IsLinkEntry counts as a link.
bool ReadFacts(HANDLE h, FileFacts& facts)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    facts.attributes = info.dwFileAttributes;
    facts.links = info.nNumberOfLinks;
    // Joins the two 32-bit halves, e.g. high 1 and low 0 give 4294967296.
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

// Both native queries must succeed. Only attributes, reparseTag, links and size are written; the
// times and disk keep what the caller had in facts.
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
    // An empty result means ExactPath could not give the path, and that is reported as
    // ERROR_INVALID_NAME.
    const std::wstring exact = ExactPath(path);
    if (exact.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return UniqueFile();
    }
    // OPEN_EXISTING never creates. FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point itself and
    // not its target, and FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened.
    return UniqueFile(CreateFileW(exact.c_str(), access, share, nullptr, OPEN_EXISTING,
                                  flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

namespace {

// kFileCreate fails when the name exists. Shared for reading and writing but not deleting, so
// while the handle is held, no open that asks for delete access can succeed.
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
    // The root is null here, so the native name must be the full path.
    return CreateHeld(nullptr, NativeName(ExcludeTrailingBackslash(path)), descriptor, error);
}

bool IsSameObject(HANDLE h, const std::wstring& path)
{
    UniqueFile there = OpenNoFollow(ExcludeTrailingBackslash(path), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    // Same volume serial and same 64-bit file index. A failed open or query of either side gives
    // false.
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
    // The error set by the failed open is left for the caller.
    if (!h) return h;
    FileFacts f;
    DirEntry listed;
    // Dropping the handle on a failed read keeps that read's error, since closing a UniqueFile
    // restores the last-error code.
    if (!ReadFacts(h.get(), f)) return UniqueFile();
    if (!ListOne(dir, name, listed)) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // gone, or renamed, since the open
        return UniqueFile();
    }
    // Either sign is enough: the handle's facts, or the name's entry in the listing read after the
    // open.
    link = IsLink(f) || IsLinkEntry(listed.attributes, listed.tag);
    return h;
}

UniqueFile CreateFileIn(HANDLE dir, const std::wstring& name, DWORD attributes)
{
    if (name.empty() || name.find(L'\\') != std::wstring::npos || name == L"." || name == L"..") {
        SetLastError(ERROR_INVALID_NAME);
        return UniqueFile();
    }
    // Share mode 0 keeps everyone else out while the handle is held; attributes 0 become
    // FILE_ATTRIBUTE_NORMAL.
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
    // When the query fails, no clearing is tried and the delete below decides the result alone.
    if (Nt().queryInformation(h, &io, &basic, sizeof(basic), kBasicInformation) >= 0 &&
        (basic.fileAttributes & FILE_ATTRIBUTE_READONLY)) {
        NtBasicInfo plain{};  // zero times: left as they are
        // E.g. a file with READONLY|ARCHIVE gets ARCHIVE|NORMAL. A folder gets DIRECTORY alone, so
        // its other attributes such as hidden are dropped too.
        plain.fileAttributes = (basic.fileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
        if (basic.fileAttributes & FILE_ATTRIBUTE_DIRECTORY) plain.fileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        // Its result is ignored; the disposition call below reports success or failure.
        Nt().setInformation(h, &io, &plain, sizeof(plain), kBasicInformation);
    }
    NtDispositionInfo dispose{TRUE};
    return Succeeded(Nt().setInformation(h, &io, &dispose, sizeof(dispose), kDispositionInformation));
}

bool DeleteEntryIn(HANDLE dir, const std::wstring& name)
{
    bool link = false;
    UniqueFile entry = OpenEntryIn(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, link);
    // A link is not deleted (false). The entry handle closes on return, which is when a marked
    // delete takes effect.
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
    // Taken from the fields, not sizeof(RenameHead), which counts trailing padding: on 64-bit,
    // fileNameLength sits at 16, so the name starts at 20 while sizeof is 24.
    const size_t nameOffset = offsetof(RenameHead, fileNameLength) + sizeof(ULONG);
    // One extra wchar_t for a terminator, zero because the vector is zero-filled. E.g. on 64-bit
    // the name "ab" needs 20 + 4 + 2 = 26 bytes.
    std::vector<BYTE> info(nameOffset + name.size() * sizeof(wchar_t) + sizeof(wchar_t));
    auto* head = reinterpret_cast<RenameHead*>(info.data());
    head->replaceIfExists = replace ? TRUE : FALSE;
    head->rootDirectory = root;
    // The length in bytes, not counting the terminator.
    head->fileNameLength = ULONG(name.size() * sizeof(wchar_t));
    std::memcpy(info.data() + nameOffset, name.c_str(), name.size() * sizeof(wchar_t));
    NtIoStatus io{};
    return Succeeded(Nt().setInformation(h, &io, info.data(), ULONG(info.size()), kRenameInformation));
}

}  // namespace

bool RenameByHandle(HANDLE h, const std::wstring& newPath, bool replace)
{
    // With a null root the native call reads newPath as a full native name.
    return Rename(h, nullptr, NativeName(newPath), replace);
}

bool RenameWithin(HANDLE h, HANDLE dir, const std::wstring& newName)
{
    if (newName.empty() || newName.find(L'\\') != std::wstring::npos || newName == L"." || newName == L"..") {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Never replaces an entry that is already there.
    return Rename(h, dir, newName, false);
}

bool EmptyFolderByHandle(HANDLE dir)
{
    if (!Nt().Usable()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    // The recursion starts at depth 0.
    return EmptyBelow(dir, 0);
}

bool DeleteTreeByHandle(const std::wstring& folder)
{
    // SYNCHRONIZE is asked in addition to what EmptyBelow's entry opens ask.
    UniqueFile h = OpenNoFollow(ExcludeTrailingBackslash(folder),
                                DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    FileFacts f;
    // Only a folder that is not a link is emptied.
    if (!h || !ReadFacts(h.get(), f) || !IsFolder(f) || IsLink(f)) return false;
    if (!EmptyFolderByHandle(h.get())) return false;
    return DeleteByHandle(h.get());
}

}  // namespace pelmo
