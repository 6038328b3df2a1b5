/*
 * Wraps the ntdll file calls, which are resolved once into a static Native. Each failing status
 * becomes the thread's Win32 error. OpenNative opens a native name, either whole or relative to a
 * root handle. ListByHandle reads a folder listing in 64 KB batches. ListOne reopens the folder so
 * that no earlier mask applies, lists it with a one-letter wildcard, and prefers the exact
 * spelling over a case-insensitive match.
 */
#include "platform/NtFiles.h"

#include <algorithm>

#include "platform/ExactPaths.h"
#include "platform/Text.h"

namespace pelmo::nt {

const Native& Nt()
{
    // A function-local static, so the lookups run once, on first use.
    static const Native native;
    return native;
}

bool Succeeded(NtStatus status)
{
    // Negative statuses are errors and warnings, including kNoMoreFiles; only success and
    // informational statuses pass.
    if (status >= 0) return true;
    SetLastError(Nt().toDosError ? Nt().toDosError(status) : ERROR_GEN_FAILURE);
    return false;
}

NtString StringOf(const std::wstring& s)
{
    // The length is a USHORT in bytes, so it is clamped to 0xFFFE, an even number of whole
    // characters. The buffer points into s, which must outlive the result.
    const USHORT bytes = USHORT(std::min<size_t>(s.size() * sizeof(wchar_t), 0xFFFE));
    return {bytes, bytes, const_cast<PWSTR>(s.c_str())};
}

std::wstring NativeName(const std::wstring& path)
{
    std::wstring exact = ExactPath(path);
    if (exact.rfind(L"\\\\?\\", 0) == 0) exact.replace(0, 4, L"\\??\\");
    return exact;
}

UniqueFile OpenNative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                      ULONG options, PSECURITY_DESCRIPTOR descriptor, ULONG attributes, bool follow)
{
    if (!Nt().Usable()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return UniqueFile();
    }
    NtString text = StringOf(name);
    NtAttributes oa{sizeof(NtAttributes), root, &text, kObjCaseInsensitive, descriptor, nullptr};
    NtIoStatus io{};
    HANDLE h = INVALID_HANDLE_VALUE;
    // SYNCHRONIZE goes with kSynchronousIo, and the handle is only used through synchronous calls.
    // A reparse point at the name's end is opened itself unless follow is set.
    if (!Succeeded(Nt().createFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share, disposition,
                                   options | kSynchronousIo | (follow ? 0 : kOpenReparsePoint) | kForBackup,
                                   nullptr, 0)))
        return UniqueFile();
    return UniqueFile(h);
}

bool ListByHandle(HANDLE dir, std::vector<DirEntry>& out, const std::wstring* mask)
{
    std::vector<unsigned char> buf(64 * 1024);
    // Only the first query restarts the scan; later ones continue from where the last batch ended.
    bool restart = true;
    for (;;) {
        NtIoStatus io{};
        NtString pattern = mask ? StringOf(*mask) : NtString{};
        const NtStatus status = Nt().queryDirectory(dir, nullptr, nullptr, nullptr, &io, buf.data(), ULONG(buf.size()),
                                                    kFullDirectoryInformation, FALSE, mask ? &pattern : nullptr,
                                                    restart);
        restart = false;
        // Checked before Succeeded, which would treat this negative status as a failure.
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
            // An offset of 0 marks the last record in this batch.
            if (!e->nextEntryOffset) break;
            offset += e->nextEntryOffset;
        }
    }
}

bool ListOne(HANDLE dir, const std::wstring& name, DirEntry& out)
{
    if (name.empty()) return false;
    // An empty name relative to dir opens that folder again, as a fresh handle with no remembered
    // mask.
    UniqueFile again = OpenNative(dir, L"", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  kFileOpen, kDirectoryFile, nullptr);
    std::wstring pattern = name;
    // Replacing the last letter turns "AppPath" into "AppPat?". This can also match other names,
    // which the loop below filters out.
    pattern.back() = L'?';
    std::vector<DirEntry> matches;
    if (!again || !ListByHandle(again.get(), matches, &pattern)) return false;
    DirEntry* found = nullptr;
    for (DirEntry& e : matches) {
        if (e.name == name) {
            found = &e;
            break;
        }
        // The first case-insensitive match is kept only as a fallback; an exact spelling found
        // later still wins.
        if (!found && SameText(e.name, name)) found = &e;
    }
    if (!found) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    out = std::move(*found);
    return true;
}

}  // namespace pelmo::nt
