#include "app/GatherDriver.h"

#include <iterator>
#include <mutex>
#include <functional>
#include <memory>

#include "app/Archive.h"
#include "app/GatherFolder.h"
#include "app/ReportPage.h"
#include "app/SideWork.h"
#include "platform/CrashReporter.h"
#include "platform/FolderWalk.h"
#include "platform/HandleFiles.h"
#include "platform/Log.h"
#include "platform/MachineFacts.h"
#include "platform/OptionalApi.h"
#include "platform/PinnedThread.h"
#include "platform/RaceProbe.h"
#include "platform/RunJournal.h"
#include "platform/SecretMask.h"
#include "collectors/Autoruns.h"
#include "collectors/BrowserHelperObjects.h"
#include "collectors/CommandRunner.h"
#include "collectors/ProcessDetails.h"
#include "collectors/Signatures.h"
#include "collectors/ProcessReport.h"
#include "collectors/RegistryExport.h"
#include "collectors/Services.h"
#include "collectors/SystemInfo.h"
#include "collectors/ScheduledTasks.h"
#include "collectors/SecurityCenter.h"
#include "platform/Handles.h"
#include "platform/PrivateFiles.h"
#include "platform/Session.h"
#include "platform/FileVersion.h"
#include "platform/Registry.h"
#include "products/AppLogFiles.h"
#include "products/FileManifest.h"
#include "products/LogCollector.h"
#include "products/ProductLocations.h"

namespace pelmo {

namespace {

static_assert(sizeof(kSeparatorLine) / sizeof(wchar_t) == 82, "separator is 81 asterisks");

// The scopes a row runs for, one bit per product scope.
using Scopes = unsigned;
constexpr Scopes Bit(ProductScope s) { return 1u << unsigned(s); }
constexpr Scopes kAnyScope = Bit(ProductScope::All) | Bit(ProductScope::Main) | Bit(ProductScope::AntiMalware) |
                             Bit(ProductScope::Removal) | Bit(ProductScope::Defrag);
constexpr Scopes kAllOnly = Bit(ProductScope::All);
constexpr Scopes kMainProduct = Bit(ProductScope::All) | Bit(ProductScope::Main);
constexpr Scopes kAntiMalware = Bit(ProductScope::All) | Bit(ProductScope::AntiMalware);

// What the rows of one run share.
struct Run {
    const GatherSteps& steps;
    ProductScope scope;
    std::wstring gather;  // with trailing backslash
    GatherResult& result;
    UniqueHandle& sideTask;
    uint32_t otherInfoLimitMiB;
    LineList list;  // the main line list
    std::shared_ptr<SideOutcome> side;
    LineList mainReport;  // as saved, for the overview page
    ULONGLONG started = 0;
    ULONGLONG rowStarted = 0;  // of the row running
    std::shared_ptr<SignatureWork> signatures;  // null until started, or when no thread could be had
    MaskTally masked;  // what the members this tool adds masked, for the run record
};

enum class Guard {
    Own,   // a failure logs the Except line, the Succ line follows, the run goes on
    None,  // a failure ends the run through the outer guard
};
enum class Post { No, Yes };

struct StepRow {
    const wchar_t* name;  // the log's step name; rows without a guard log nothing and say what they do
    Guard guard;
    Scopes scopes;
    Post post;
    void (*action)(Run&);
    void (*before)(Run&) = nullptr;       // unguarded, ahead of the guarded action
    const wchar_t* succLine = nullptr;    // when it is not name + " Succ"
    const wchar_t* exceptLine = nullptr;  // when it is not name + " Except"
    void (*after)(Run&) = nullptr;        // unguarded, after the row, whatever its outcome
};

void AddVersion(Run& r)
{
    r.result.record.toolVersion = r.steps.moduleFileVersion();
    r.list.push_back(L"Version:" + r.result.record.toolVersion);
}

void AddDate(Run& r)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    r.list.push_back(L"Date:" + RegionalDateTimeText(now));
}

void AppendAutoruns(Run& r)
{
    LineList autoruns = r.steps.getAutorunListx();
    r.list.insert(r.list.end(), autoruns.begin(), autoruns.end());
}

void SetAppPath(Run& r)
{
    r.steps.findAppPath();
    if (!AppPath().empty()) AppPath() = IncludeTrailingBackslash(AppPath());
}

void SaveMainReport(Run& r)
{
    r.mainReport = r.list;
    SaveLineList(r.list, r.gather + L"Pelmo_Debug_Info.txt");
}

void StartRegistryFile(Run& r)
{
    r.list.clear();
    r.list.push_back(L"Windows Registry Editor Version 5.00");
}

// The newest definition version files of a product's engine, by its
// uninstall entry, into the gather folder.
void DefinitionFiles(Run& r, const wchar_t* entryName, const wchar_t* destination)
{
    r.steps.genNeedFileByBDError(IncludeTrailingBackslash(r.steps.getInstallLocation(entryName)) + L"Antivirus\\",
                                 r.gather + destination, r.gather);
}

void WaitForSideTask(Run& r)
{
    if (!r.sideTask) {
        r.steps.writeSystemInfoFile(r.gather);
        return;
    }
    const DWORD rc = WaitForSingleObject(r.sideTask.get(), kSideTaskWaitMs);
    r.sideTask.reset();
    if (rc != WAIT_OBJECT_0) {
        WriteLog(L"WaitGetSystemInfo timeout");
        throw Error(L"system summary still running");
    }
}

void DeleteOldArchive(Run& r)
{
    std::wstring& archivePath = r.result.archivePath;
    // By handle, never following a link: a link planted at the archive's
    // name is removed itself.
    UniqueFile old = OpenNoFollow(archivePath, DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    FileFacts facts;
    const bool readable = old && ReadFacts(old.get(), facts);
    // A plain folder at the name is no old report: it stays, and the packing
    // cannot move its archive into place.
    if (readable && IsFolder(facts) && !IsLink(facts)) old.reset();
    else if (old || GetFileAttributesW(ExactPath(archivePath).c_str()) != INVALID_FILE_ATTRIBUTES) {
        const bool deleted = readable && DeleteByHandle(old.get());
        const DWORD error = GetLastError();
        old.reset();
        WriteLog(archivePath + L" Exist and del");
        if (!deleted || GetFileAttributesW(ExactPath(archivePath).c_str()) != INVALID_FILE_ATTRIBUTES) {
            // Held by another process: the new archive takes a free name
            // beside it, and the old one is never taken for this run's.
            SetLastError(error);
            WriteLog(L"Cannot delete " + archivePath + L": " + GetLastErrorText());
            archivePath = FreeNameBeside(archivePath);
            WriteLog(L"Archive path: " + archivePath);
        }
    }
    if (archivePath.empty()) throw Error(L"no free archive name");
}

// The finished archive, opened without following a link and without write
// or delete sharing; checked through the handle (a plain file, one name).
std::shared_ptr<UniqueFile> HoldArchive(const std::wstring& archivePath)
{
    UniqueFile h = OpenNoFollow(archivePath, GENERIC_READ | READ_CONTROL | WRITE_DAC, FILE_SHARE_READ);
    FileFacts facts;
    if (!h || !ReadFacts(h.get(), facts)) return nullptr;
    if (IsLink(facts) || IsFolder(facts) || facts.links > 1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::make_shared<UniqueFile>(std::move(h));
}

// The record's end, its journal and the side task's result, as they are now.
void CloseRecord(Run& r)
{
    RunRecord& rec = r.result.record;
    GetLocalTime(&rec.endLocal);
    GetSystemTime(&rec.endUtc);
    rec.elapsedMs = TickCount64() - r.started;
    rec.bounds = JournalBounds();
    rec.leftOut = JournalLeftOutFiles();
    rec.notesDropped = JournalDropped();
    rec.masked = r.masked.Members();
    if (r.side) {
        std::lock_guard<std::mutex> lock(r.side->mu);
        rec.sideTask = r.side->outcome;
        if (!r.side->done) {
            rec.sideTask.ok = false;
            rec.sideTask.error = L"still running";
        }
    }
}

// Without an archive the record goes into the gather folder, so that a
// rescued copy of the folder holds it too. Raises nothing.
void LeaveRecord(Run& r, const std::wstring& why)
{
    try {
        CloseRecord(r);
        r.result.record.noArchive = why;
        if (DirectoryExists(r.gather) && !IsReparsePoint(ExcludeTrailingBackslash(r.gather)))
            SaveLineList(RunInfoLines(r.result.record), r.gather + L"RunInfo.txt");
    } catch (...) {
        WriteLog(L"RunInfo.txt could not be written");
    }
}

// A member's local last-write time, "yyyy-mm-dd hh:nn:ss", from its file in
// the gather folder.
std::wstring MemberDate(const Run& r, const std::wstring& member)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring path = r.gather + ReplaceAllText(member, L"/", L"\\");
    if (!GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &data)) return {};
    return LocalTimestampText(data.ftLastWriteTime);
}

// What the overview page shows beside the run record. Raises nothing but
// what the allocator does: a fact that cannot be had stays empty.
PageFacts FactsForPage(const Run& r, const zip::ZipTotals& totals)
{
    PageFacts f;
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(name, &size)) f.machineName = name;
    try {
        f.products = InstalledProducts();
    } catch (...) {
    }
    f.security = SecurityBlock(r.mainReport);
    for (const ProcessRecord& p : LastProcessSample())
        f.processes.push_back({ExtractFileName(p.name), p.pid, p.cpuPercent, p.mem});
    f.members = totals.members;
    for (const auto& [member, bytes] : totals.members) {
        const std::wstring upper = ToUpper(member);
        if (upper.rfind(L"MINIDUMP/", 0) == 0 || upper.find(L"/DUMPFILE/") != std::wstring::npos)
            f.dumps.push_back({member, bytes, MemberDate(r, member)});
        if (upper.find(L"/ANTIVIRUS/VERSIONS.") != std::wstring::npos)
            f.definitions.push_back({member, bytes, MemberDate(r, member)});
    }
    std::stable_sort(f.definitions.begin(), f.definitions.end(),
                     [](const PageFile& a, const PageFile& b) { return a.date > b.date; });
    return f;
}

// Starts the signature list beside the rows that follow the manifest, so
// its checks overlap the exports and copies. Without a thread the list is
// made when the archive needs it.
void StartSignatures(Run& r)
{
    r.signatures = StartSignatureWork(r.steps.signatureLines);
}

std::string SignatureBytes(Run& r)
{
    if (!r.signatures) {
        MaskCounts masked;
        std::string bytes = GuardedMemberBytes(L"Signatures.txt", [&r] { return r.steps.signatureLines(); }, masked);
        r.masked.Add(L"Signatures.txt", masked);
        return bytes;
    }
    if (WaitForSingleObject(r.signatures->done.get(), kSignatureWaitMs) == WAIT_OBJECT_0) {
        std::lock_guard<std::mutex> lock(r.signatures->mu);
        r.masked.Add(L"Signatures.txt", r.signatures->masked);
        if (!r.signatures->bytes.empty()) return r.signatures->bytes;
        return LineListBytes({L"Signatures.txt could not be made: not enough memory"});
    }
    JournalBoundReached(L"Signatures.txt", kSignatureWaitMs);
    return LineListBytes({Format(L"Signatures.txt not finished within %lu s", kSignatureWaitMs / 1000)});
}

void Pack(Run& r)
{
    LastEntry signatures{L"Signatures.txt", [&r](const zip::ZipTotals&) { return SignatureBytes(r); }};
    LastEntry processes{L"Processes.txt", [&r](const zip::ZipTotals&) {
                            MaskCounts masked;
                            std::string bytes = GuardedMemberBytes(
                                L"Processes.txt", [] { return ProcessDetailLines(ReadProcessDetails()); }, masked);
                            r.masked.Add(L"Processes.txt", masked);
                            return bytes;
                        }};
    LastEntry page{L"index.html", [&r](const zip::ZipTotals& totals) {
                       CloseRecord(r);
                       MaskCounts masked;
                       std::string html = ReportPageHtml(r.result.record, FactsForPage(r, totals), &masked);
                       r.masked.Add(L"index.html", masked);
                       return html;
                   }};
    LastEntry last{L"RunInfo.txt", [&r](const zip::ZipTotals& totals) {
                       CloseRecord(r);
                       RunRecord rec = r.result.record;
                       rec.steps.push_back({L"ZipFile (up to this record)", true, TickCount64() - r.rowStarted, L""});
                       RecordArchiveTotals(rec, totals);
                       return LineListBytes(RunInfoLines(rec));
                   }};
    PackedArchive packed = r.steps.zipGatherFolder(r.gather, r.result.archivePath, {signatures, processes, page, last});
    // Held from its making to its copy, by the handle that wrote, checked and
    // moved it: it cannot be replaced, renamed or written meanwhile, and it
    // is read through this handle. An archive made without one is opened
    // now, and only if it is a plain file of one name.
    r.result.archiveHold = packed.file && *packed.file ? packed.file : HoldArchive(r.result.archivePath);
    if (!r.result.archiveHold) throw Error(L"the archive cannot be held: " + GetLastErrorText());
    r.result.archiveMade = true;
}

// The sequence of a run, row by row.
const StepRow kSteps[] = {
    // clang-format off
    //  step name (log)                   guard        scopes        post       action
    {L"Pelmo_Routine_New.GetFileVersion(GetModuleName(HInstance), 3))",
                                          Guard::Own,  kAnyScope,    Post::No,  AddVersion},
    {L"DateTimeToStr(Now)",               Guard::Own,  kAnyScope,    Post::No,  AddDate},
    {L"GetOSInfoEx",                      Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.getOSInfoEx(r.list); }},
    {L"GetProcessListEx",                 Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.getProcessListEx(r.list); }},
    {L"EnumServices",                     Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.enumServices(r.list); }},
    {L"GetBHOItemListEx",                 Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.getBHOItemListEx(r.list); }},
    {L"GetAutorunListx",                  Guard::Own,  kAnyScope,    Post::No,  AppendAutoruns},
    {L"(separator line)",                 Guard::None, kAnyScope,    Post::No,  [](Run& r) { r.list.push_back(kSeparatorLine); }},
    {L"GetWSCInfo",                       Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.getWSCInfo(r.list); }},
    {L"(FindAppPath)",                    Guard::None, kAnyScope,    Post::No,  SetAppPath},
    {L"GetAppFileInfo",                   Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.getAppFileInfo(r.list); },
                                                                                    nullptr, nullptr, nullptr, StartSignatures},
    {L"(save Pelmo_Debug_Info.txt)",      Guard::None, kAnyScope,    Post::Yes, SaveMainReport},
    {L"DoClllectEx",                      Guard::Own,  kAnyScope,    Post::No,  [](Run& r) { r.steps.doClllectEx(r.list); }, StartRegistryFile},
    {L"(save uninstall.txt)",             Guard::None, kAnyScope,    Post::Yes, [](Run& r) { SaveLineList(r.list, r.gather + L"uninstall.txt"); }},
    {L"DoClllectDNS",                     Guard::Own,  kAnyScope,    Post::No,  [](Run& r) { r.steps.doClllectDNS(r.list); }, StartRegistryFile},
    {L"(save dnsGetinfo.txt)",            Guard::None, kAnyScope,    Post::Yes, [](Run& r) { SaveLineList(r.list, r.gather + L"dnsGetinfo.txt"); }},
    {L"MakeFilesInfo",                    Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { MakeFilesInfo(r.gather, r.steps, r.scope); }},
    {L"LoadLog",                          Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.loadLog(r.gather); }, nullptr, L"LoadLog Succs"},
    {L"LoadOtherInfo",                    Guard::Own,  kAllOnly,     Post::No,  [](Run& r) { r.steps.loadOtherInfo(r.gather, r.otherInfoLimitMiB); }},
    {L"LoadOnlyForTrevioTool",            Guard::Own,  kAllOnly,     Post::Yes, [](Run& r) { r.steps.loadOnlyForTrevioTool(r.gather); }},
    {L"EnumTasks",                        Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.enumTasks(r.gather + L"task.txt"); }},
    {L"GenMLVLogFiles",                   Guard::Own,  kMainProduct, Post::No,  [](Run& r) { r.steps.genMLVLogFiles(r.gather); }},
    {L"GenNeedFileByBDError",             Guard::Own,  kMainProduct, Post::Yes, [](Run& r) { DefinitionFiles(r, L"Molvane Ultimate_is1", L"AppPath\\Antivirus\\"); }},
    {L"GenGDXLogFiles",                   Guard::Own,  kAntiMalware, Post::No,  [](Run& r) { r.steps.genGDXLogFiles(r.gather); }},
    {L"GenNeedFileByBDError",             Guard::Own,  kAntiMalware, Post::Yes, [](Run& r) { DefinitionFiles(r, L"Pelmo Gardex_is1", L"GDX\\AppPath\\Antivirus\\"); }},
    {L"WaitGetSystemInfo",                Guard::Own,  kAnyScope,    Post::Yes, WaitForSideTask},
    {L"(delete an old archive)",          Guard::None, kAnyScope,    Post::No,  DeleteOldArchive},
    {L"ZipFile",                          Guard::Own,  kAnyScope,    Post::Yes, Pack, nullptr, nullptr, L"ZipFile except"},
    // clang-format on
};
static_assert(std::size(kSteps) == 28, "one row per step of the run");

// Runs one row inside its own guard: a failure, a hardware fault in a
// collector included, logs the failure line, and the completion line
// follows either way.
StepOutcome RunGuarded(const StepRow& row, Run& run)
{
    StepOutcome outcome{row.name};
    try {
        DWORD fault = 0;
        if (!RunFaultGuarded([&] { row.action(run); }, fault)) throw Error(Format(L"Exception 0x%08lX", fault));
    } catch (...) {
        outcome.ok = false;
        outcome.error = CurrentErrorText();
        WriteLog(row.exceptLine ? std::wstring(row.exceptLine) : std::wstring(row.name) + L" Except");
    }
    WriteLog(row.succLine ? std::wstring(row.succLine) : std::wstring(row.name) + L" Succ");
    return outcome;
}

}  // namespace

void MakeFilesInfo(const std::wstring& gatherFolder, const GatherSteps& steps, ProductScope scope)
{
    LineList list;
    auto add = [&](int productRow) {
        LineList section = steps.filesInfoSection(productRow);
        list.insert(list.end(), section.begin(), section.end());
    };
    if (scope == ProductScope::All || scope == ProductScope::Main) {
        add(1);
        add(2);
        add(3);
    }
    if (scope == ProductScope::All || scope == ProductScope::AntiMalware) add(4);
    SaveLineList(list, gatherFolder + L"FilesInfo.txt");
}

GatherResult GatherReport(HWND window, uint32_t otherInfoLimitMiB, const GatherSteps& steps)
{
    // A hardware fault anywhere in the run, outside a row's own guard too,
    // unwinds to the outer guard below like any other failure.
    FaultScope faults;
    WriteLog(L"DoGatherInfo strart");
    GatherResult result;
    RunRecord& record = result.record;
    GetLocalTime(&record.startLocal);
    GetSystemTime(&record.startUtc);
    StartJournal();
    LONG progress = 0;
    // Without a window nothing is posted: a null window would post to this
    // thread's own queue.
    if (window) PostMessageW(window, WM_GATHER_PROGRESS, 0, kAnnouncedSteps);

    try {
        LoadWOW64Funcs();
    } catch (...) {
        WriteLog(L"LoadWOW64Funcs Except");
    }

    // The side task is waited for (with its bound) on every way out, the
    // failure path too.
    UniqueHandle sideTask;
    std::unique_ptr<Run> run;
    std::wstring gather;
    try {
        // Nothing of an earlier run in this process carries over: not the
        // product's folders and names, not a digest.
        ProductRun() = ProductRunState{};
        const ProductScope scope = steps.productScope();
        SetCurrentProductScope(scope);
        ForgetFileDigests();  // files are digested once per run
        record.scope = scope;
        record.build = sizeof(void*) == 8 ? L"x86_64" : L"i686";
        if (EndsWithText(ModuleFileName(ThisModule()), L".dll")) record.hostProgram = ModuleFileName(nullptr);
        record.machine = ReadMachineFacts();

        // Without a gather folder the run ends here; the archive path then
        // names the fallback place, where no archive is.
        const std::wstring fallback =
            IncludeTrailingBackslash(steps.fallbackFolder ? steps.fallbackFolder() : ApplicationFolder());
        result.archivePath = fallback + L"Pelmo_Debug_Info.zip";
        std::shared_ptr<HeldFolder> hold = MakeGatherFolder(steps.tempFolder(), fallback, record.gatherNotes);
        gather = hold->Path();
        result.gatherHold = hold;
        const std::wstring parent = ExtractFilePath(ExcludeTrailingBackslash(gather));
        result.archivePath = parent + L"Pelmo_Debug_Info.zip";
        WriteLog(Format(L"TempPath:%ls, tmpZipDir:%ls, Result:%ls", gather.c_str(), parent.c_str(),
                        result.archivePath.c_str()));

        run.reset(new Run{steps, scope, gather, result, sideTask, otherInfoLimitMiB, {}, std::make_shared<SideOutcome>()});
        run->started = TickCount64();
        try {
            sideTask = StartSideTask(steps.writeSystemInfoFile, gather, run->side);
            record.sideTaskStarted = true;
        } catch (...) {
            WriteLog(L"CreateThread Except");
        }
        WriteLog(L"CreateThread Succ");

        // Clean-up frame: a host process keeps only the archive. The gather
        // folder stays held (made and opened in one call, without delete
        // sharing) until the archive is in place, or, for the window, until
        // the rescue copy is done: nobody can swap it for a link meanwhile.
        struct CleanUp {
            ProductScope scope;
            GatherResult& result;
            ~CleanUp()
            {
                if (scope != ProductScope::All && result.gatherHold) {
                    result.gatherHold->Remove();
                    result.gatherHold.reset();
                }
            }
        } cleanUp{scope, result};

        for (const StepRow& row : kSteps) {
            if (!(row.scopes & Bit(scope))) continue;
            run->rowStarted = TickCount64();
            AtRacePlace(L"row", row.name);
            if (row.before) row.before(*run);
            if (row.guard == Guard::Own) {
                StepOutcome outcome = RunGuarded(row, *run);
                outcome.ms = TickCount64() - run->rowStarted;
                record.steps.push_back(std::move(outcome));
            } else {
                try {
                    row.action(*run);
                } catch (...) {
                    record.steps.push_back({row.name, false, TickCount64() - run->rowStarted, CurrentErrorText()});
                    throw;
                }
                record.steps.push_back({row.name, true, TickCount64() - run->rowStarted, L""});
            }
            if (row.after) row.after(*run);
            if (row.post == Post::Yes) {
                ++progress;
                if (window) PostMessageW(window, WM_GATHER_PROGRESS, 1, progress);
            }
        }
        if (!result.archiveMade) LeaveRecord(*run, L"the archive row failed; see its step line");
    } catch (...) {
        WriteLog(L"DoGatherInfo Except");
        if (run) LeaveRecord(*run, L"the run ended before the archive row");
    }
    if (sideTask) WaitForSingleObject(sideTask.get(), kSideTaskWaitMs);
    // A run that ended before the archive row leaves no list half made
    // behind it either, within the same bound.
    if (run && run->signatures) WaitForSingleObject(run->signatures->done.get(), kSignatureWaitMs);
    OutputDebugStringW(Format(L"Trevio(DoGatherInfo) result:=%ls", result.archivePath.c_str()).c_str());
    WriteLog(L"DoGatherInfo End: " + result.archivePath);
    return result;
}

std::wstring DoGatherInfo(HWND window, uint32_t otherInfoLimitMiB, const GatherSteps& steps)
{
    return GatherReport(window, otherInfoLimitMiB, steps).archivePath;
}

std::wstring DoGatherInfo(HWND window, uint32_t otherInfoLimitMiB)
{
    static const GatherSteps steps = RealSteps();
    return DoGatherInfo(window, otherInfoLimitMiB, steps);
}

GatherSteps RealSteps()
{
    GatherSteps s;
    s.productScope = [] { return GetProductScope(); };
    s.tempFolder = [] { return GetTempFolder(); };
    s.fallbackFolder = [] { return ApplicationFolder(); };
    s.moduleFileVersion = [] { return GetFileVersion(ModuleFileName(ThisModule()), 3); };
    s.getOSInfoEx = [](LineList& l) { GetOSInfoEx(l); };
    s.getProcessListEx = [](LineList& l) { GetProcessListEx(l); };
    s.enumServices = [](LineList& l) { EnumServices(l); };
    s.getBHOItemListEx = [](LineList& l) { GetBHOItemListEx(l); };
    s.getAutorunListx = [] { return GetAutorunListx(); };
    s.getWSCInfo = [](LineList& l) { GetWSCInfo(l); };
    s.findAppPath = [] { FindAppPath(); };
    s.getAppFileInfo = [](LineList& l) { GetAppFileInfo(l); };
    s.doClllectEx = [](LineList& l) { DoClllectEx(l); };
    s.doClllectDNS = [](LineList& l) { DoClllectDNS(l); };
    s.filesInfoSection = [](int row) { return FilesInfoSection(row); };
    s.loadLog = [](const std::wstring& g) { LoadLog(g); };
    s.loadOtherInfo = [](const std::wstring& g, uint32_t limit) { LoadOtherInfo(g, limit); };
    s.loadOnlyForTrevioTool = [](const std::wstring& g) { LoadOnlyForTrevioTool(g); };
    s.enumTasks = [](const std::wstring& f) { EnumTasks(f); };
    s.genMLVLogFiles = [](const std::wstring& g) { GenMLVLogFiles(g); };
    s.getInstallLocation = [](const std::wstring& name) { return GetInstallLocation(name); };
    s.genNeedFileByBDError = [](const std::wstring& src, const std::wstring& dst, const std::wstring& g) {
        GenNeedFileByBDError(src, dst, g);
    };
    s.genGDXLogFiles = [](const std::wstring& g) { GenGDXLogFiles(g); };
    s.writeSystemInfoFile = [](const std::wstring& g) { WriteSystemInfoFile(g); };
    s.signatureLines = [] {
        std::vector<SignatureBlock> blocks = MachineSignatureBlocks();
        const std::wstring app = AppPath();
        blocks.push_back(FileSignatureBlock(app.empty() ? L"Product files" : L"Product files: " + ExcludeTrailingBackslash(app),
                                            ManifestFiles()));
        return SignatureLines(blocks, RealSignatureOptions());
    };
    s.zipGatherFolder = [](const std::wstring& g, const std::wstring& a, const std::vector<LastEntry>& last) {
        return ZipGatherFolder(g, a, {}, last);
    };
    return s;
}

}  // namespace pelmo
