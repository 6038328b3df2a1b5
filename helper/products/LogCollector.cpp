#include "products/LogCollector.h"

#include "platform/CrashReporter.h"
#include "platform/AppFolders.h"
#include "platform/FileCopy.h"
#include "platform/Handles.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "products/FileManifest.h"
#include "products/ProductLocations.h"

namespace pelmo {

namespace {

const wchar_t* const kLoadLogTable[] = {
    L"%AppPath%\\*.log",
    L"%AppPath%\\Antivirus\\Plugins\\update.txt",
    L"%AppPath%\\Antivirus\\DetectionEx.ini",
    L"%AppPath%\\mlv_Antivirus_Bugreprot.txt",
    L"%AppPath%\\Bugreport.txt",
    L"%AppPath%\\Bugreport_new.txt",
    L"%ProgramData%\\Pelmo\\{P}\\*.dat",
    L"%ProgramData%\\Pelmo\\{P}\\*.ini",
    L"%ProgramData%\\Pelmo\\{P}\\Log\\*.*",
    L"%ProgramData%\\Pelmo\\{P}\\App.bk",
    L"%ProgramData%\\Pelmo\\{P}\\AppAV.bk",
    L"%AppPath%\\checkinfo.txt",
    L"%AppPath%\\sh.dat",
    L"%AppPath%\\MLVService_Log.txt",
    L"%AppPath%\\MLVServiceLog\\*.*",
    L"%AppPath%\\Boottimelog\\*.*",
    L"%AppPath%\\Update\\*.ini",
    L"%AppPath%\\AutoUpdate.log",
    L"%AppPath%\\Display_log.txt",
    L"%AppPath%\\DumpFile\\*.dmp",
    L"%AppData%\\pelmo\\{P}\\*.ini",
    L"%AppData%\\pelmo\\{P}\\*.log",
    L"%AppData%\\pelmo\\{P}\\Log\\*.*",
    L"%AppData%\\Pelmo\\{P}\\Backup\\*.*",
    L"%AppData%\\Pelmo\\{P}\\Boottime\\*.*",
    L"%AppData%\\Pelmo\\{P}\\Netpace\\*.*",
    L"%AppData%\\Pelmo\\{P}\\Memvault\\*.*",
    L"%AppData%\\Pelmo\\{P}\\Startup Manager\\*.*",
    L"%AppData%\\Pelmo\\{P}\\AutoShutdown\\*.*",
    L"%AppData%\\Pelmo\\{P}\\Registrycleaner\\*.*",
    L"%AppData%\\Pelmo\\{P}\\Registrycleaner\\backup\\*.*",
    L"%AppData%\\Pelmo\\{P}\\Downloader\\*.*",
    L"%AppData%\\Pelmo\\{P}\\Startup Manager\\*.ini",
    L"%ProgramData%\\Pelmo\\{P}\\BDLog\\*.log",
    L"%ProgramData%\\Pelmo\\{P}\\Homepage Protection\\*.log",
    L"%AppData%\\Pelmo\\{P}\\Homepage Protection\\*.*",
    L"%ProgramData%\\Pelmo\\MLVDownloader\\*.log",
    L"%ProgramData%\\Pelmo\\dnsprotect.ini",
    L"%ProgramData%\\Pelmo\\LocalIgnore.ini",
    L"%ProgramData%\\Pelmo\\LocalOpted.ini",
    L"%ProgramData%\\Pelmo\\{P}\\Startup Manager\\*.*",
    L"%ProgramData%\\Pelmo\\{P}\\smBootTime\\*.*",
    L"%Minidump%\\*.dmp",
};

std::vector<std::wstring> Split(const std::wstring& path)
{
    std::vector<std::wstring> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find(L'\\', pos);
        if (next == std::wstring::npos) next = path.size();
        parts.push_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return parts;
}

// The copy of one file into its macro's place in the gather folder.
CopyJob JobFor(const std::wstring& file, const PathMacro& macro, const std::wstring& gatherFolder)
{
    // Opened below the macro's own folder (the Windows folder, AppData,
    // ProgramData, the program's): every folder from there down to the file
    // is met through its parent's handle, never through a link.
    return {file, FullPathName(gatherFolder + macro.target + RelativePath(macro.base, file)),
            IncludeTrailingBackslash(macro.source)};
}

// Files matching the mask in folder, and below it when recursive: a
// folder's files, then each sub-folder's tree; linked folders are not
// entered and linked files not taken.
void Collect(const std::wstring& folder, const std::wstring& mask, bool recursive,
             std::vector<std::pair<std::wstring, uint64_t>>& out)
{
    WalkPolicy policy;
    policy.shape = WalkShape::FilesThenFolders;
    policy.mask = mask;
    policy.maxDepth = recursive ? kMaxWalkDepth : 0;
    WalkFolder(folder, policy, [&](WalkEvent ev, const WalkEntry& e) {
        if (ev == WalkEvent::File) out.emplace_back(e.path, e.size);
        // A walk of one folder meets its sub-folders as too deep: only links count then.
        if (recursive || ev == WalkEvent::Link) JournalPassedOver(ev, e);
        return Walk::Continue;
    });
}

}  // namespace

std::vector<PathMacro> LogMacros()
{
    const TAppFrame& frame = AppFrame();
    const std::wstring product = GetProductName();
    const std::wstring windows = ExcludeTrailingBackslash(frame.FolderByKind(FolderKind::Windows));
    return {
        {L"%AppPath%", ExcludeTrailingBackslash(AppPath()), AppPath(), L"AppPath\\"},
        {L"%AppData%", frame.AppDataDir, frame.AppDataDir + L"\\pelmo\\" + product + L"\\", L"AppData\\"},
        {L"%ProgramData%", frame.CommonAppDataDir, frame.CommonAppDataDir + L"\\pelmo\\" + product + L"\\",
         L"ProgramData\\"},
        {L"%Minidump%", windows + L"\\Minidump", windows + L"\\Minidump\\", L"Minidump\\"},
    };
}

PathMacro ProgramFilesX86Macro()
{
    const std::wstring folder = ExcludeTrailingBackslash(AppFrame().FolderByKind(FolderKind::ProgramFiles));
    return {L"%ProgramFilesX86%", folder, folder + L"\\Pelmo\\", L"Program Files(x86)\\"};
}

std::vector<std::wstring> LoadLogPatterns()
{
    const std::wstring product = GetProductName();
    std::vector<std::wstring> out;
    for (const wchar_t* p : kLoadLogTable) out.push_back(ReplaceAllText(p, L"{P}", product));
    return out;
}

std::wstring RelativePath(const std::wstring& base, const std::wstring& file)
{
    std::vector<std::wstring> b = Split(ExcludeTrailingBackslash(base));
    std::vector<std::wstring> f = Split(file);
    const std::wstring name = f.back();
    f.pop_back();
    if (b.empty() || f.empty() || !SameText(b[0], f[0])) return file;  // another drive
    size_t common = 0;
    while (common < b.size() && common < f.size() && SameText(b[common], f[common])) ++common;
    std::wstring out;
    for (size_t i = common; i < b.size(); ++i) out += L"..\\";
    for (size_t i = common; i < f.size(); ++i) out += f[i] + L"\\";
    return out + name;
}

namespace {

// The copies one pattern asks for.
void JobsOfPattern(const std::wstring& pattern, const std::wstring& gatherFolder, const std::vector<PathMacro>& macros,
                   std::vector<CopyJob>& jobs)
{
    const PathMacro* macro = nullptr;
    for (const auto& m : macros) {
        const size_t n = wcslen(m.name);
        if (pattern.size() >= n && SameText(pattern.substr(0, n), m.name)) {
            macro = &m;
            break;
        }
    }
    if (!macro || macro->source.empty()) return;  // an empty AppPath skips its patterns
    const std::wstring expanded = FullPathName(macro->source + pattern.substr(wcslen(macro->name)));
    if (expanded.find(L'*') != std::wstring::npos) {
        std::vector<std::pair<std::wstring, uint64_t>> files;
        Collect(ExtractFileDir(expanded), ExtractFileName(expanded), false, files);
        for (const auto& f : files) jobs.push_back(JobFor(f.first, *macro, gatherFolder));
    } else if (FileExists(expanded) && !IsReparsePoint(expanded)) {
        jobs.push_back(JobFor(expanded, *macro, gatherFolder));
    }
}

}  // namespace

void CopyByPattern(const std::wstring& pattern, const std::wstring& gatherFolder,
                   const std::vector<PathMacro>& macros)
{
    std::vector<CopyJob> jobs;
    JobsOfPattern(pattern, gatherFolder, macros, jobs);
    // A file that cannot be copied is skipped (and noted).
    CopyFilesInto(gatherFolder, jobs, Overwrite::Yes, Redirection::Off);
}

void LoadLog(const std::wstring& gatherFolder)
{
    try {
        Wow64RedirectionOff redirection;
        const auto macros = LogMacros();
        // Every pattern's files first, then the copies on two threads.
        std::vector<CopyJob> jobs;
        for (const auto& p : LoadLogPatterns()) JobsOfPattern(p, gatherFolder, macros, jobs);
        CopyFilesInto(gatherFolder, jobs, Overwrite::Yes, Redirection::Off);
    } catch (const HardwareFault&) {
        throw;  // a fault on one of its threads fails the step, as a fault here would
    } catch (...) {
        // The files copied so far stay.
    }
}

void LoadOtherInfo(const std::wstring& gatherFolder, uint32_t limitMiB)
{
    try {
        Wow64RedirectionOff redirection;
        const std::wstring common = AppFrame().CommonAppDataDir;
        if (common.empty()) return;
        const std::wstring folder = IncludeTrailingBackslash(FullPathName(common + L"\\BDLogging\\"));
        std::vector<std::pair<std::wstring, uint64_t>> files;
        Collect(folder, L"*.*", true, files);
        uint64_t total = 0;
        for (const auto& f : files) total += f.second;
        if (limitMiB != 0 && total / 1048576 > limitMiB) return;
        const std::wstring target = gatherFolder + L"OtherInfo\\BDLogging\\";
        std::vector<CopyJob> jobs;
        // Opened below the common data folder: BDLogging itself made a link
        // since the listing is met too.
        const std::wstring listedIn = IncludeTrailingBackslash(common);
        for (const auto& f : files) jobs.push_back({f.first, target + f.first.substr(folder.size()), listedIn});
        CopyFilesInto(gatherFolder, jobs, Overwrite::Yes, Redirection::Off);
    } catch (const HardwareFault&) {
        throw;  // a fault on one of its threads fails the step, as a fault here would
    } catch (...) {
    }
}

void LoadOnlyForTrevioTool(const std::wstring& gatherFolder)
{
    try {
        Wow64RedirectionOff redirection;
        const PathMacro macro = ProgramFilesX86Macro();
        if (macro.source.empty()) return;
        CopyByPattern(L"%ProgramFilesX86%\\Pelmo\\LiveUpdate\\*.log", gatherFolder, {macro});
    } catch (...) {
    }
}

}  // namespace pelmo
