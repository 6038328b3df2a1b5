#include "app/GatherDriver.h"

#include <iterator>
#include <functional>
#include <memory>

#include "app/Archive.h"
#include "platform/CrashReporter.h"
#include "platform/FolderWalk.h"
#include "platform/Log.h"
#include "collectors/Autoruns.h"
#include "collectors/BrowserHelperObjects.h"
#include "collectors/CommandRunner.h"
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
};

enum class Guard {
    Own,   // a failure logs the Except line, the Succ line follows, the run goes on
    None,  // a failure ends the run through the outer guard
};
enum class Post { No, Yes };

struct StepRow {
    const wchar_t* name;  // the log's step name; rows without a guard log nothing
    Guard guard;
    Scopes scopes;
    Post post;
    void (*action)(Run&);
    void (*before)(Run&) = nullptr;       // unguarded, ahead of the guarded action
    const wchar_t* succLine = nullptr;    // when it is not name + " Succ"
    const wchar_t* exceptLine = nullptr;  // when it is not name + " Except"
};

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
    if (FileExists(archivePath)) {
        const bool deleted = DeleteFileW(archivePath.c_str()) != FALSE;
        WriteLog(archivePath + L" Exist and del");
        if (!deleted) {
            // Held by another process: the new archive takes a free name
            // beside it, and the old one is never taken for this run's.
            WriteLog(L"Cannot delete " + archivePath + L": " + GetLastErrorText());
            archivePath = FreeNameBeside(archivePath);
            WriteLog(L"Archive path: " + archivePath);
        }
    }
    if (archivePath.empty()) throw Error(L"no free archive name");
}

void Pack(Run& r)
{
    r.steps.zipGatherFolder(r.gather, r.result.archivePath);
    r.result.archiveMade = true;
}

// The sequence of a run, row by row.
const StepRow kSteps[] = {
    // clang-format off
    //  step name (log)                   guard        scopes        post       action
    {L"Pelmo_Routine_New.GetFileVersion(GetModuleName(HInstance), 3))",
                                          Guard::Own,  kAnyScope,    Post::No,  [](Run& r) { r.list.push_back(L"Version:" + r.steps.moduleFileVersion()); }},
    {L"DateTimeToStr(Now)",               Guard::Own,  kAnyScope,    Post::No,  AddDate},
    {L"GetOSInfoEx",                      Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.getOSInfoEx(r.list); }},
    {L"GetProcessListEx",                 Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.getProcessListEx(r.list); }},
    {L"EnumServices",                     Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.enumServices(r.list); }},
    {L"GetBHOItemListEx",                 Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.getBHOItemListEx(r.list); }},
    {L"GetAutorunListx",                  Guard::Own,  kAnyScope,    Post::No,  AppendAutoruns},
    {nullptr,                             Guard::None, kAnyScope,    Post::No,  [](Run& r) { r.list.push_back(kSeparatorLine); }},
    {L"GetWSCInfo",                       Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.getWSCInfo(r.list); }},
    {nullptr,                             Guard::None, kAnyScope,    Post::No,  SetAppPath},
    {L"GetAppFileInfo",                   Guard::Own,  kAnyScope,    Post::Yes, [](Run& r) { r.steps.getAppFileInfo(r.list); }},
    {nullptr,                             Guard::None, kAnyScope,    Post::Yes, [](Run& r) { SaveLineList(r.list, r.gather + L"Pelmo_Debug_Info.txt"); }},
    {L"DoClllectEx",                      Guard::Own,  kAnyScope,    Post::No,  [](Run& r) { r.steps.doClllectEx(r.list); }, StartRegistryFile},
    {nullptr,                             Guard::None, kAnyScope,    Post::Yes, [](Run& r) { SaveLineList(r.list, r.gather + L"uninstall.txt"); }},
    {L"DoClllectDNS",                     Guard::Own,  kAnyScope,    Post::No,  [](Run& r) { r.steps.doClllectDNS(r.list); }, StartRegistryFile},
    {nullptr,                             Guard::None, kAnyScope,    Post::Yes, [](Run& r) { SaveLineList(r.list, r.gather + L"dnsGetinfo.txt"); }},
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
    {nullptr,                             Guard::None, kAnyScope,    Post::No,  DeleteOldArchive},
    {L"ZipFile",                          Guard::Own,  kAnyScope,    Post::Yes, Pack, nullptr, nullptr, L"ZipFile except"},
    // clang-format on
};
static_assert(std::size(kSteps) == 28, "one row per step of the run");

// Runs one row inside its own guard: a failure, a hardware fault in a
// collector included, logs the failure line, and the completion line
// follows either way.
void RunGuarded(const StepRow& row, Run& run)
{
    try {
        DWORD fault = 0;
        if (!RunFaultGuarded([&] { row.action(run); }, fault)) throw Error(Format(L"Exception 0x%08lX", fault));
    } catch (...) {
        WriteLog(row.exceptLine ? std::wstring(row.exceptLine) : std::wstring(row.name) + L" Except");
    }
    WriteLog(row.succLine ? std::wstring(row.succLine) : std::wstring(row.name) + L" Succ");
}

// The side task's own copy of what it runs: it may outlive its wait.
struct SideTask {
    std::function<void(const std::wstring&)> work;
    std::wstring gatherFolder;
};

DWORD WINAPI SideTaskMain(void* param)
{
    std::unique_ptr<SideTask> task(static_cast<SideTask*>(param));
    // A failure here, a hardware fault included, must never end the
    // process; the driver sees only that the thread has ended.
    try {
        FaultScope faults;
        task->work(task->gatherFolder);
    } catch (...) {
    }
    return 0;
}

// Opens a folder so that it cannot be renamed or deleted while the handle
// lives (no delete sharing). An invalid handle when it cannot be opened or is
// not a plain folder.
UniqueFile HoldFolder(const std::wstring& folder)
{
    UniqueFile h(CreateFileW(LongPath(ExcludeTrailingBackslash(folder)).c_str(), FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !GetFileInformationByHandle(h.get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return UniqueFile();
    return h;
}

// The gather folder, made anew by this run with a descriptor only
// administrators and the system may use. A TEMP path the platform cannot
// report gives the fallback beside the program at once.
std::wstring MakeGatherFolder(const std::wstring& temp)
{
    std::wstring gather = temp.empty() ? ApplicationFolder() + L"GetInfoDir\\" : temp + L"GetInfoDir\\";
    if (!temp.empty()) {
        if (DirectoryExists(gather) || IsReparsePoint(ExcludeTrailingBackslash(gather))) RemoveFolder(gather);
        if (!IsReparsePoint(ExcludeTrailingBackslash(gather)) && DirectoryExists(gather))
            MoveAside(gather);  // what could not be removed stays, whole, under another name
        ForceDirectories(ExtractFilePath(ExcludeTrailingBackslash(gather)));
        if (!CreatePrivateFolder(gather)) {
            WriteLog(L"Cannot create the gather folder anew: " + gather + L" " + GetLastErrorText());
            gather = ApplicationFolder() + L"GetInfoDir\\";
        }
    } else {
        WriteLog(L"No usable temporary folder");
    }
    if (IsReparsePoint(ExcludeTrailingBackslash(gather))) throw Error(L"the gather folder is a link");
    return IncludeTrailingBackslash(gather);
}

}  // namespace

std::wstring GetTempFolder()
{
    wchar_t buf[256] = {};
    DWORD n = GetTempPathW(255, buf);
    if (n == 0 || n >= 255) return {};
    return buf;
}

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
    try {
        const ProductScope scope = steps.productScope();
        SetCurrentProductScope(scope);
        ForgetFileDigests();  // files are digested once per run

        const std::wstring gather = MakeGatherFolder(steps.tempFolder());
        const std::wstring parent = ExtractFilePath(ExcludeTrailingBackslash(gather));
        result.archivePath = parent + L"Pelmo_Debug_Info.zip";
        WriteLog(Format(L"TempPath:%ls, tmpZipDir:%ls, Result:%ls", gather.c_str(), parent.c_str(),
                        result.archivePath.c_str()));

        try {
            auto* task = new SideTask{steps.writeSystemInfoFile, gather};
            HANDLE h = CreateThread(nullptr, 0, SideTaskMain, task, 0, nullptr);
            if (!h) {
                delete task;
                throw Error(L"CreateThread failed");
            }
            sideTask.reset(h);
        } catch (...) {
            WriteLog(L"CreateThread Except");
        }
        WriteLog(L"CreateThread Succ");

        Run run{steps, scope, gather, result, sideTask, otherInfoLimitMiB, {}};
        // Clean-up frame: a host process keeps only the archive. The gather
        // folder is held open without delete sharing, so nobody can swap it
        // for a link meanwhile.
        struct CleanUp {
            ProductScope scope;
            const std::wstring& gather;
            UniqueFile hold;
            ~CleanUp()
            {
                hold.reset();
                if (scope != ProductScope::All) RemoveFolder(gather);
            }
        } cleanUp{scope, gather, HoldFolder(gather)};

        for (const StepRow& row : kSteps) {
            if (!(row.scopes & Bit(scope))) continue;
            if (row.before) row.before(run);
            if (row.guard == Guard::Own)
                RunGuarded(row, run);
            else
                row.action(run);
            if (row.post == Post::Yes) {
                ++progress;
                if (window) PostMessageW(window, WM_GATHER_PROGRESS, 1, progress);
            }
        }
    } catch (...) {
        WriteLog(L"DoGatherInfo Except");
    }
    if (sideTask) WaitForSingleObject(sideTask.get(), kSideTaskWaitMs);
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
    s.zipGatherFolder = [](const std::wstring& g, const std::wstring& a) { return ZipGatherFolder(g, a); };
    return s;
}

}  // namespace pelmo
