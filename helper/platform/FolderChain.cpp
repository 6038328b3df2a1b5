#include "platform/FolderChain.h"

#include <algorithm>
#include <vector>

#include "platform/NtFiles.h"
#include "platform/Text.h"

namespace pelmo {

using namespace nt;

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
        // Its data is asked for too: READ_CONTROL and attributes alone take
        // no share access, and leave the link free to be renamed or deleted.
        h.reset();
        UniqueFile link = OpenNative(current.get(), name, FILE_READ_DATA | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ, kFileOpen, 0, nullptr);
        if (!link) return UniqueFile();
        refusal = onLink(at, link.get(), current.get(), last);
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

}  // namespace pelmo
