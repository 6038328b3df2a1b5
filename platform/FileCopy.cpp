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

// The source opened by its path, or, when it was listed below listedIn,
// through that folder's handle: a folder between the two swapped for a
// link after the listing is met, not followed.
UniqueFile OpenListed(const std::wstring& source, const std::wstring& listedIn)
{
    if (listedIn.empty())
        return OpenNoFollow(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            FILE_FLAG_SEQUENTIAL_SCAN);
    // The folder it was listed in is opened as the listing opened it (its
    // caller has refused one that is a link, or lies under one the user
    // could have made). A volume's root keeps its backslash: "\\?\D:" is
    // the volume, not its folder.
    const std::wstring r = IncludeTrailingBackslash(FullPathName(listedIn));
    UniqueFile root(CreateFileW(ExactPath(r.size() > 3 ? ExcludeTrailingBackslash(r) : r).c_str(),
                                FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!root) return root;
    return OpenFileBelow(root.get(), FullPathName(source).substr(r.size()));
}

}  // namespace

UniqueFile OpenSourceFile(const std::wstring& source, FileFacts& facts, LeftOutReason& reason, std::wstring& detail,
                          const std::wstring& listedIn)
{
    // Opened once, without following a link at its end nor, below the
    // folder it was listed in, on its way; everything below is checked
    // through this handle and the bytes are read from it.
    if (!listedIn.empty() && !PathInside(listedIn, source)) {
        reason = LeftOutReason::CannotOpen;
        detail = L"it lies outside the folder it was listed in";
        return UniqueFile();
    }
    UniqueFile h = OpenListed(source, listedIn);
    if (!h) {
        const DWORD error = GetLastError();
        if (error == ERROR_CANT_ACCESS_FILE && !listedIn.empty()) {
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

namespace {

// CopyFileInto, with the answer of ListedFolderRefusal for listedIn given
// (empty: its files may be read).
bool CopyChecked(const std::wstring& root, const std::wstring& source, const std::wstring& destination,
                 Overwrite overwrite, const std::wstring& listedIn, const std::wstring& listedRefusal)
{
    const std::wstring dest = FullPathName(destination);
    const auto linked = [&](const std::wstring& what) {
        JournalLeftOut(source, LeftOutReason::Link, what);
        return false;
    };
    if (!PathInside(root, dest)) return linked(L"its place lies outside the folder");
    if (!listedRefusal.empty()) return linked(listedRefusal);
    FileFacts facts;
    LeftOutReason reason = LeftOutReason::CannotOpen;
    std::wstring detail;
    AtRacePlace(L"source-copy", source);
    UniqueFile src = OpenSourceFile(source, facts, reason, detail, listedIn);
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

bool CopyFileInto(const std::wstring& root, const std::wstring& source, const std::wstring& destination,
                  Overwrite overwrite, const std::wstring& listedIn)
{
    return CopyChecked(root, source, destination, overwrite, listedIn,
                       listedIn.empty() ? std::wstring() : ListedFolderRefusal(listedIn));
}

void CopyFilesInto(const std::wstring& root, const std::vector<CopyJob>& jobs, Overwrite overwrite,
                   Redirection redirection)
{
    // One copy a destination: two threads must never write the same file.
    std::vector<const CopyJob*> unique;
    std::unordered_set<std::wstring> seen;
    // Each folder the sources were listed in is checked once.
    std::map<std::wstring, std::wstring> refusals;
    for (const CopyJob& j : jobs) {
        if (seen.insert(ToUpper(FullPathName(j.destination))).second) unique.push_back(&j);
        if (!j.listedIn.empty() && !refusals.count(j.listedIn)) {
            const std::wstring why = ListedFolderRefusal(j.listedIn);
            if (!why.empty()) WriteLog(L"Not copied out of it: " + why);
            refusals.emplace(j.listedIn, why);
        }
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
        std::unique_ptr<Wow64RedirectionOff> off;
        if (redirection == Redirection::Off) off = std::make_unique<Wow64RedirectionOff>();
        for (size_t i; (i = next++) < unique.size();)
            CopyChecked(root, unique[i]->source, unique[i]->destination, overwrite, unique[i]->listedIn,
                        unique[i]->listedIn.empty() ? std::wstring() : refusals.at(unique[i]->listedIn));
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
    // The folder listed is checked once, not once a file.
    const std::wstring refusal = ListedFolderRefusal(src);
    bool complete = true;
    for (const auto& file : files) {
        const std::wstring target = dst + file.substr(src.size());
        if (CopyChecked(dst, file, target, Overwrite::Yes, src, refusal))
            WriteLog(Format(L"CopyFile(%ls,%ls) succ", file.c_str(), target.c_str()));
        else
            complete = false;
    }
    return complete;
}

}  // namespace pelmo
