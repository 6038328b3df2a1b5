#include "platform/FileCopy.h"

#include "platform/CrashReporter.h"

#include <atomic>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/FolderWalk.h"
#include "platform/FolderChain.h"
#include "platform/HandleFiles.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"
#include "platform/RaceProbe.h"
#include "platform/Registry.h"
#include "platform/RunJournal.h"
#include "platform/Text.h"

namespace pelmo {

std::wstring FullPathName(const std::wstring& path)
{
    // The exact form, without its prefix: "." and ".." resolved, every name
    // kept as it stands ("x.", "COM1.log" are files, not "x" or a port).
    const std::wstring exact = ExactPath(path);
    if (exact.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + exact.substr(8);
    if (exact.rfind(L"\\\\?\\", 0) == 0 && path.rfind(L"\\\\?\\", 0) != 0) return exact.substr(4);
    return exact.empty() ? path : exact;
}

bool PathInside(const std::wstring& root, const std::wstring& path)
{
    const std::wstring r = IncludeTrailingBackslash(FullPathName(root));
    const std::wstring p = FullPathName(path);
    return p.size() > r.size() && SameText(p.substr(0, r.size()), r);
}

bool NoLinksBelow(const std::wstring& root, const std::wstring& folder)
{
    std::wstring path = ExcludeTrailingBackslash(root);
    if (IsReparsePoint(path)) return false;
    const std::wstring r = IncludeTrailingBackslash(root);
    std::wstring rest = folder.size() > r.size() ? folder.substr(r.size()) : L"";
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t next = rest.find(L'\\', pos);
        if (next == std::wstring::npos) next = rest.size();
        if (next > pos) {
            path += L"\\" + rest.substr(pos, next - pos);
            if (IsReparsePoint(path)) return false;
        }
        pos = next + 1;
    }
    return true;
}

bool CopyOpenFile(HANDLE source, const FileFacts& facts, const std::wstring& destination, Overwrite overwrite,
                  DWORD& error)
{
    // Made new, or replacing a plain file; never through a link at its place.
    UniqueFile dest(CreateFileW(ExactPath(destination).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                overwrite == Overwrite::No ? CREATE_NEW : CREATE_ALWAYS,
                                (facts.attributes & kCopiedAttributes) | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                nullptr));
    if (!dest) {
        error = GetLastError();
        return false;
    }
    return CopyOpenFileTo(source, facts, dest.get(), error);
}

bool CopyOpenFileTo(HANDLE source, const FileFacts& facts, HANDLE dest, DWORD& error)
{
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(source, zero, nullptr, FILE_BEGIN)) {
        error = GetLastError();
        DeleteByHandle(dest);
        return false;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, buf.data(), DWORD(buf.size()), &got, nullptr) ||
            (got && !WriteAllBytes(dest, buf.data(), got))) {
            error = GetLastError();
            DeleteByHandle(dest);  // no half copy is left
            return false;
        }
        if (got == 0) break;
    }
    SetFileTime(dest, &facts.created, &facts.accessed, &facts.written);
    error = ERROR_SUCCESS;
    return true;
}

namespace {

// A folder sources were listed in, opened once for all of them
// (OpenListedFolder): its handle, or why its files are not read through it,
// or the error that kept it from opening.
struct ListedRoot {
    std::wstring path;  // full, with its trailing backslash
    UniqueFile folder;
    std::wstring refusal;
    DWORD error = ERROR_SUCCESS;
};

ListedRoot OpenListedRoot(const std::wstring& listedIn)
{
    ListedRoot r;
    r.path = IncludeTrailingBackslash(FullPathName(listedIn));
    AtRacePlace(L"listed-folder", ExcludeTrailingBackslash(r.path));
    r.folder = OpenListedFolder(r.path, r.refusal);
    if (!r.folder) {
        r.error = GetLastError();
        if (!r.refusal.empty()) WriteLog(L"Not copied out of it: " + r.refusal);
    }
    return r;
}

// OpenSourceFile, with the folder the source was listed in opened already
// (null: opened by its own path).
UniqueFile OpenSource(const std::wstring& source, FileFacts& facts, LeftOutReason& reason, std::wstring& detail,
                      const ListedRoot* listed)
{
    // Opened once, without following a link at its end nor, below the
    // folder it was listed in, on its way; everything below is checked
    // through this handle and the bytes are read from it.
    UniqueFile h;
    if (!listed) {
        h = OpenNoFollow(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         FILE_FLAG_SEQUENTIAL_SCAN);
    } else {
        if (!PathInside(listed->path, source)) {
            reason = LeftOutReason::CannotOpen;
            detail = L"it lies outside the folder it was listed in";
            return h;
        }
        if (!listed->refusal.empty()) {
            reason = LeftOutReason::Link;
            detail = listed->refusal;
            SetLastError(ERROR_CANT_ACCESS_FILE);
            return h;
        }
        if (listed->folder) h = OpenFileBelow(listed->folder.get(), FullPathName(source).substr(listed->path.size()));
        else SetLastError(listed->error);
    }
    if (!h) {
        const DWORD error = GetLastError();
        if (error == ERROR_CANT_ACCESS_FILE && listed) {
            reason = LeftOutReason::Link;
            detail = L"a folder on its way is a link";
            return h;
        }
        reason = ReasonOfError(error, LeftOutReason::CannotOpen);
        detail = Format(L"error %lu", error);
        return h;
    }
    if (!ReadFacts(h.get(), facts)) {
        const DWORD error = GetLastError();
        reason = ReasonOfError(error, LeftOutReason::CannotOpen);
        detail = Format(L"error %lu", error);
        return UniqueFile();
    }
    if (IsLink(facts)) {
        reason = LeftOutReason::Link;
        detail = L"the file is a link";
        return UniqueFile();
    }
    if (IsFolder(facts) || !facts.disk) {
        reason = LeftOutReason::CannotOpen;
        detail = L"not a file";
        return UniqueFile();
    }
    if (facts.links > 1) {
        reason = LeftOutReason::HardLink;
        detail = Format(L"%lu names", facts.links);
        return UniqueFile();
    }
    return h;
}

// CopyFileInto, with the folder the source was listed in opened already.
bool CopyChecked(const std::wstring& root, const std::wstring& source, const std::wstring& destination,
                 Overwrite overwrite, const ListedRoot* listed)
{
    const std::wstring dest = FullPathName(destination);
    const auto linked = [&](const std::wstring& what) {
        JournalLeftOut(source, LeftOutReason::Link, what);
        return false;
    };
    if (!PathInside(root, dest)) return linked(L"its place lies outside the folder");
    FileFacts facts;
    LeftOutReason reason = LeftOutReason::CannotOpen;
    std::wstring detail;
    if (!listed || listed->refusal.empty()) AtRacePlace(L"source-copy", source);
    UniqueFile src = OpenSource(source, facts, reason, detail, listed);
    if (!src) {
        const DWORD error = GetLastError();
        JournalLeftOut(source, reason, detail);
        SetLastError(error);
        return false;
    }
    const std::wstring folder = ExtractFileDir(dest);
    if (!NoLinksBelow(root, folder)) return linked(L"its place is reached through a link");
    if (!DirectoryExists(folder) && !ForceDirectories(folder)) {
        JournalLeftOut(source, LeftOutReason::CannotCopy, Format(L"no folder for it (error %lu)", GetLastError()));
        return false;
    }
    if (!NoLinksBelow(root, folder)) return linked(L"its place is reached through a link");
    DWORD attrs = GetFileAttributesW(ExactPath(dest).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return linked(L"its place holds a link");
        if (overwrite == Overwrite::No) return false;  // there already: nothing is missing
        // An earlier copy may carry the source's read-only attribute.
        if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(ExactPath(dest).c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    }
    DWORD error = 0;
    if (CopyOpenFile(src.get(), facts, dest, overwrite, error)) return true;
    JournalLeftOut(source, ReasonOfError(error, LeftOutReason::CannotCopy), Format(L"error %lu", error));
    SetLastError(error);
    return false;
}

}  // namespace

UniqueFile OpenSourceFile(const std::wstring& source, FileFacts& facts, LeftOutReason& reason, std::wstring& detail,
                          const std::wstring& listedIn)
{
    if (listedIn.empty()) return OpenSource(source, facts, reason, detail, nullptr);
    const ListedRoot listed = OpenListedRoot(listedIn);
    return OpenSource(source, facts, reason, detail, &listed);
}

bool CopyFileInto(const std::wstring& root, const std::wstring& source, const std::wstring& destination,
                  Overwrite overwrite, const std::wstring& listedIn)
{
    if (listedIn.empty()) return CopyChecked(root, source, destination, overwrite, nullptr);
    const ListedRoot listed = OpenListedRoot(listedIn);
    return CopyChecked(root, source, destination, overwrite, &listed);
}

void CopyFilesInto(const std::wstring& root, const std::vector<CopyJob>& jobs, Overwrite overwrite,
                   Redirection redirection)
{
    // One copy a destination: two threads must never write the same file.
    std::vector<const CopyJob*> unique;
    std::unordered_set<std::wstring> seen;
    for (const CopyJob& j : jobs)
        if (seen.insert(ToUpper(FullPathName(j.destination))).second) unique.push_back(&j);
    // Each folder the sources were listed in is opened once, and its files
    // are opened through that handle.
    std::map<std::wstring, ListedRoot> roots;
    {
        std::unique_ptr<Wow64RedirectionOff> off;
        if (redirection == Redirection::Off) off = std::make_unique<Wow64RedirectionOff>();
        for (const CopyJob* j : unique)
            if (!j->listedIn.empty() && !roots.count(j->listedIn)) roots.emplace(j->listedIn, OpenListedRoot(j->listedIn));
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
        std::unique_ptr<Wow64RedirectionOff> off;
        if (redirection == Redirection::Off) off = std::make_unique<Wow64RedirectionOff>();
        for (size_t i; (i = next++) < unique.size();) {
            const CopyJob& j = *unique[i];
            CopyChecked(root, j.source, j.destination, overwrite, j.listedIn.empty() ? nullptr : &roots.at(j.listedIn));
        }
    };
    // The helper runs in a fault scope of its own: a hardware fault there
    // ends its copies and is raised here once it is joined, so the step
    // that copies fails, never the process.
    std::thread helper;
    std::exception_ptr helperFailure;
    if (unique.size() > 1) {
        try {
            helper = std::thread([&] { RunWorkerBody(L"copy", work, helperFailure); });
        } catch (const std::system_error&) {
            // No second thread: this one copies them all.
        }
    }
    {
        struct Join {
            std::thread& t;
            ~Join()
            {
                if (t.joinable()) t.join();
            }
        } join{helper};
        work();
    }
    if (helperFailure) std::rethrow_exception(helperFailure);
}

void GetFiles(const std::wstring& folder, LineList& list)
{
    WalkPolicy policy;
    policy.shape = WalkShape::BreadthFirst;
    policy.maxDepth = INT_MAX;
    WalkFolder(IncludeTrailingBackslash(folder), policy, [&](WalkEvent ev, const WalkEntry& e) {
        if (ev == WalkEvent::File) list.push_back(e.path);
        return Walk::Continue;
    });
}

bool CopyFolder(const std::wstring& destination, const std::wstring& source)
{
    const std::wstring src = IncludeTrailingBackslash(source);
    const std::wstring dst = IncludeTrailingBackslash(ExpandFileName(destination));
    WriteLog(Format(L"CopyFolder (%ls) to (%ls)", source.c_str(), destination.c_str()));
    LineList files;
    GetFiles(src, files);
    std::wstring all;
    for (const auto& f : files) all += f + L"\r\n";
    WriteLog(L"GetFiles result:");
    WriteLog(all);
    // The folder listed is opened once, and its files through it.
    const ListedRoot listed = OpenListedRoot(src);
    bool complete = true;
    for (const auto& file : files) {
        const std::wstring target = dst + file.substr(src.size());
        if (CopyChecked(dst, file, target, Overwrite::Yes, &listed))
            WriteLog(Format(L"CopyFile(%ls,%ls) succ", file.c_str(), target.c_str()));
        else
            complete = false;
    }
    return complete;
}

}  // namespace pelmo
