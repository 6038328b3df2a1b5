#include "app/GatherDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/Archive.h"
#include "platform/FolderWalk.h"
#include "platform/Log.h"
#include "platform/Handles.h"
#include "products/ProductLocations.h"
#include "tests/helper/fakes/FakeSteps.h"
#include "tests/helper/fakes/TempDir.h"

namespace pelmo::test {

std::mutex g_callsLock;

void FakeSteps::Hit(const std::wstring& name)
{
    {
        std::lock_guard<std::mutex> lock(g_callsLock);
        calls.push_back(name);
    }
    if (failing.count(name)) throw Error(name + L" failed on purpose");
}

FakeSteps::operator GatherSteps()
{
    GatherSteps s;
    s.productScope = [this] { return scope; };
    s.tempFolder = [this] { return tempFolder; };
    s.fallbackFolder = [this] { return fallbackFolder; };
    s.moduleFileVersion = [this] { return ModuleFileVersion(); };
    s.getOSInfoEx = [this](LineList& l) { GetOSInfoEx(l); };
    s.getProcessListEx = [this](LineList& l) { GetProcessListEx(l); };
    s.enumServices = [this](LineList& l) { EnumServices(l); };
    s.getBHOItemListEx = [this](LineList& l) { GetBHOItemListEx(l); };
    s.getAutorunListx = [this] { return GetAutorunListx(); };
    s.getWSCInfo = [this](LineList& l) { GetWSCInfo(l); };
    s.findAppPath = [this] { FindAppPath(); };
    s.getAppFileInfo = [this](LineList& l) { GetAppFileInfo(l); };
    s.doClllectEx = [this](LineList& l) { DoClllectEx(l); };
    s.doClllectDNS = [this](LineList& l) { DoClllectDNS(l); };
    s.filesInfoSection = [this](int row) { return FilesInfoSection(row); };
    s.loadLog = [this](const std::wstring& g) { LoadLog(g); };
    s.loadOtherInfo = [this](const std::wstring& g, uint32_t limit) { LoadOtherInfo(g, limit); };
    s.loadOnlyForTrevioTool = [this](const std::wstring& g) { LoadOnlyForTrevioTool(g); };
    s.enumTasks = [this](const std::wstring& f) { EnumTasks(f); };
    s.genMLVLogFiles = [this](const std::wstring& g) { GenMLVLogFiles(g); };
    s.getInstallLocation = [this](const std::wstring& name) { return GetInstallLocation(name); };
    s.genNeedFileByBDError = [this](const std::wstring& src, const std::wstring& dst, const std::wstring& g) {
        GenNeedFileByBDError(src, dst, g);
    };
    s.genGDXLogFiles = [this](const std::wstring& g) { GenGDXLogFiles(g); };
    s.writeSystemInfoFile = [this](const std::wstring& g) { WriteSystemInfoFile(g); };
    s.signatureLines = [this] { return SignatureLines(); };
    s.zipGatherFolder = [this](const std::wstring& g, const std::wstring& a, const std::vector<LastEntry>& last) {
        return ZipGatherFolder(g, a, last);
    };
    return s;
}

void FakeSteps::WriteSystemInfoFile(const std::wstring& gather)
{
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = true; }
    } done{sideFinished};
    Hit(L"WriteSystemInfoFile");
    Sleep(200);  // slower than the rows, as the real command is
    SaveLineList({L"Host Name: TEST"}, gather + L"SystemInfo.txt");
}

int FakeSteps::ZipGatherFolder(const std::wstring& gather, const std::wstring& archive, const std::vector<LastEntry>& last)
{
    Hit(L"ZipGatherFolder");
    WIN32_FIND_DATAW fd;
    UniqueFind find(FindFirstFileW((gather + L"*").c_str(), &fd));
    if (find) {
        do {
            if (fd.cFileName[0] != L'.') filesAtZipTime.push_back(fd.cFileName);
        } while (FindNextFileW(find.get(), &fd));
    }
    std::sort(filesAtZipTime.begin(), filesAtZipTime.end());
    WriteBytes(archive, "PK");
    for (const LastEntry& entry : last) {
        const std::string bytes = entry.bytes(zip::ZipTotals{uint64_t(filesAtZipTime.size()), 1000, 400, false, {}});
        if (entry.name == L"RunInfo.txt") runInfo = bytes;
        if (entry.name == L"index.html") indexHtml = bytes;
        if (entry.name == L"Signatures.txt") signaturesTxt = bytes;
    }
    WriteLog(L"zip:fake");
    return 1;
}

namespace {

std::vector<std::wstring> LogTexts(const std::wstring& path)
{
    std::string bytes = ReadBytes(path);
    std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    std::vector<std::wstring> out;
    size_t pos = 0;
    for (;;) {
        size_t b = text.find(L">>|", pos);
        if (b == std::wstring::npos) break;
        size_t e = text.find(L"|<<", b);
        out.push_back(text.substr(b + 3, e - b - 3));
        pos = e + 3;
    }
    return out;
}

// A window of this thread that collects the progress messages posted to it.
struct ProgressWindow {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ~ProgressWindow() { DestroyWindow(hwnd); }
    std::vector<std::pair<WPARAM, LPARAM>> Drain()
    {
        std::vector<std::pair<WPARAM, LPARAM>> got;
        MSG m;
        while (PeekMessageW(&m, hwnd, WM_GATHER_PROGRESS, WM_GATHER_PROGRESS, PM_REMOVE))
            got.emplace_back(m.wParam, m.lParam);
        return got;
    }
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLoggingEnabled(true);
        logPath = dir.Path() + L"run.log";
        SetLogFileName(logPath);
        steps.tempFolder = dir.Path();
    }
    void TearDown() override
    {
        SetLogFileName(L"");
        SetLoggingEnabled(false);
    }
    std::vector<std::wstring> Run()
    {
        archive = DoGatherInfo(window.hwnd, 0, steps);
        return LogTexts(logPath);
    }
    std::wstring Gather() const { return dir.Path() + L"GetInfoDir\\"; }

    TempDir dir;
    std::wstring logPath;
    FakeSteps steps;
    ProgressWindow window;
    std::wstring archive;
};

const std::vector<std::wstring> kScopeAllRows = {
    L"Pelmo_Routine_New.GetFileVersion(GetModuleName(HInstance), 3)) Succ",
    L"DateTimeToStr(Now) Succ",
    L"GetOSInfoEx Succ",
    L"GetProcessListEx Succ",
    L"EnumServices Succ",
    L"GetBHOItemListEx Succ",
    L"GetAutorunListx Succ",
    L"GetWSCInfo Succ",
    L"GetAppFileInfo Succ",
    L"DoClllectEx Succ",
    L"DoClllectDNS Succ",
    L"MakeFilesInfo Succ",
    L"LoadLog Succs",
    L"LoadOtherInfo Succ",
    L"LoadOnlyForTrevioTool Succ",
    L"EnumTasks Succ",
    L"GenMLVLogFiles Succ",
    L"GenNeedFileByBDError Succ",
    L"GenGDXLogFiles Succ",
    L"GenNeedFileByBDError Succ",
    L"WaitGetSystemInfo Succ",
};

TEST_F(DriverTest, ScopeAllLogsEveryRowInOrderAndPostsSeventeenSteps)
{
    std::vector<std::wstring> log = Run();
    const std::wstring gather = Gather();
    const std::wstring zip = dir.Path() + L"Pelmo_Debug_Info.zip";
    EXPECT_EQ(archive, zip);
    std::vector<std::wstring> expected = {
        L"DoGatherInfo strart",
        L"TempPath:" + gather + L", tmpZipDir:" + dir.Path() + L", Result:" + zip,
        L"CreateThread Succ",
    };
    expected.insert(expected.end(), kScopeAllRows.begin(), kScopeAllRows.end());
    expected.push_back(L"zip:fake");
    expected.push_back(L"ZipFile Succ");
    expected.push_back(L"DoGatherInfo End: " + zip);
    EXPECT_EQ(log, expected);

    auto messages = window.Drain();
    ASSERT_EQ(messages.size(), 18u);
    EXPECT_EQ(messages[0], (std::pair<WPARAM, LPARAM>(0, 20)));
    for (int i = 1; i <= 17; ++i) EXPECT_EQ(messages[i], (std::pair<WPARAM, LPARAM>(1, i)));

    // The stand-alone run keeps its gather folder with the four report files.
    std::vector<std::wstring> files = {L"FilesInfo.txt", L"Pelmo_Debug_Info.txt", L"SystemInfo.txt",
                                       L"dnsGetinfo.txt", L"uninstall.txt"};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(steps.filesAtZipTime, files);
    EXPECT_TRUE(DirectoryExists(gather));
    EXPECT_EQ(steps.sections, (std::vector<int>{1, 2, 3, 4}));
}

std::vector<std::wstring> Utf16Lines(const std::string& bytes)
{
    EXPECT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    std::vector<std::wstring> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find(L"\r\n", pos);
        EXPECT_NE(end, std::wstring::npos);
        if (end == std::wstring::npos) break;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// The step lines of a run record: name and result, in order.
std::vector<std::wstring> StepResults(const std::vector<std::wstring>& lines)
{
    std::vector<std::wstring> out;
    auto it = std::find(lines.begin(), lines.end(), L"[Steps]");
    for (++it; it != lines.end() && !it->empty(); ++it) {
        const size_t a = it->find(L"  "), b = it->find(L"  ", a + 2);
        if (it->rfind(L"Side task:", 0) == 0 || it->rfind(L"Bound reached:", 0) == 0) continue;
        out.push_back(it->substr(0, a) + L" " + it->substr(a + 2, b - a - 2));
    }
    return out;
}

// The archive's last entry is the record of the run: every row with its
// result, as the log has them, the side task and the archive's totals.
TEST_F(DriverTest, TheRunRecordIsTheArchivesLastEntry)
{
    steps.failing = {L"EnumServices"};
    std::vector<std::wstring> log = Run();
    const std::vector<std::wstring> lines = Utf16Lines(steps.runInfo);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], L"Pelmo Helper run record");
    const std::vector<std::wstring> results = StepResults(lines);
    std::vector<std::wstring> named;
    for (const auto& r : results)
        if (r[0] != L'(') named.push_back(r);
    std::vector<std::wstring> expected;
    for (const auto& l : kScopeAllRows) {
        std::wstring name = l.substr(0, l.rfind(L' '));
        expected.push_back(name + (name == L"EnumServices" ? L" Except" : L" Succ"));
    }
    expected.push_back(L"ZipFile (up to this record) Succ");
    EXPECT_EQ(named, expected);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::wstring& l) {
                               return l.rfind(L"EnumServices  Except  ", 0) == 0 &&
                                      EndsWithText(l, L" ms  EnumServices failed on purpose");
                           }),
              lines.end());
    EXPECT_NE(std::find(results.begin(), results.end(), L"(save Pelmo_Debug_Info.txt) Succ"), results.end());
    auto side = std::find_if(lines.begin(), lines.end(),
                             [](const std::wstring& l) { return l.rfind(L"Side task: WriteSystemInfoFile  Succ", 0) == 0; });
    EXPECT_NE(side, lines.end());
    const std::wstring entries = Format(L"Entries: %u, this record the last", unsigned(steps.filesAtZipTime.size() + 1));
    EXPECT_NE(std::find(lines.begin(), lines.end(), entries), lines.end()) << ToUtf8(entries);
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"Version: 9.0.0.1"), lines.end());
    EXPECT_FALSE(FileExists(Gather() + L"RunInfo.txt"));  // in the archive, not beside it
}

// Without an archive the record lies in the gather folder, for the rescue copy.
TEST_F(DriverTest, WithoutAnArchiveTheRecordStaysInTheGatherFolder)
{
    steps.failing = {L"ZipGatherFolder"};
    Run();
    ASSERT_TRUE(FileExists(Gather() + L"RunInfo.txt"));
    const std::vector<std::wstring> lines = Utf16Lines(ReadBytes(Gather() + L"RunInfo.txt"));
    EXPECT_EQ(lines.back(), L"No archive: the archive row failed; see its step line");
    const std::vector<std::wstring> results = StepResults(lines);
    EXPECT_EQ(results.back(), L"ZipFile Except");
}

TEST_F(DriverTest, MainReportHoldsTheRowsLinesInOrder)
{
    Run();
    std::string bytes = ReadBytes(Gather() + L"Pelmo_Debug_Info.txt");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    std::wstring stars(81, L'*');
    size_t dateEnd = text.find(L"\r\n", text.find(L"Date:"));
    ASSERT_EQ(text.rfind(L"Version:9.0.0.1\r\nDate:", 0), 0u);
    EXPECT_EQ(text.substr(dateEnd), L"\r\nos\r\nproc\r\nsvc\r\nbho\r\nrun1\r\nrun2\r\n" + stars +
                                        L"\r\nwsc\r\nfiles\r\n");
    const std::wstring un = L"\uFEFFWindows Registry Editor Version 5.00\r\n[uninstall]\r\n";
    EXPECT_EQ(ReadBytes(Gather() + L"uninstall.txt"),
              std::string(reinterpret_cast<const char*>(un.data()), un.size() * 2));
}

TEST_F(DriverTest, FailingStepLogsExceptThenSuccAndTheRunGoesOn)
{
    steps.failing = {L"GetProcessListEx", L"LoadLog", L"ZipGatherFolder", L"WriteSystemInfoFile"};
    std::vector<std::wstring> log = Run();
    auto at = [&](const std::wstring& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
    EXPECT_EQ(at(L"GetProcessListEx Succ"), at(L"GetProcessListEx Except") + 1);
    EXPECT_EQ(at(L"LoadLog Succs"), at(L"LoadLog Except") + 1);
    EXPECT_EQ(at(L"ZipFile Succ"), at(L"ZipFile except") + 1);
    EXPECT_LT(at(L"ZipFile Succ"), ptrdiff_t(log.size()));
    // The side task's failure stays inside the side task.
    EXPECT_EQ(std::count(log.begin(), log.end(), L"WaitGetSystemInfo Except"), 0);
    EXPECT_EQ(log.back(), L"DoGatherInfo End: " + archive);
    EXPECT_EQ(window.Drain().size(), 18u);
}

TEST_F(DriverTest, OldGatherFolderIsDeletedAndOldArchiveIsLoggedBeforePacking)
{
    WriteBytes(Gather() + L"stale.txt", "old");
    WriteBytes(Gather() + L"sub\\stale2.txt", "old");
    WriteBytes(dir.Path() + L"Pelmo_Debug_Info.zip", "old archive");
    std::vector<std::wstring> log = Run();
    EXPECT_EQ(std::count(steps.filesAtZipTime.begin(), steps.filesAtZipTime.end(), L"stale.txt"), 0);
    EXPECT_EQ(std::count(steps.filesAtZipTime.begin(), steps.filesAtZipTime.end(), L"sub"), 0);
    auto at = [&](const std::wstring& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
    ptrdiff_t del = at(archive + L" Exist and del");
    EXPECT_EQ(del, at(L"WaitGetSystemInfo Succ") + 1);
    EXPECT_EQ(at(L"zip:fake"), del + 1);
    EXPECT_EQ(ReadBytes(archive), "PK");
}

TEST_F(DriverTest, AntiMalwareScopeRunsOnlyItsRowsAndRemovesTheGatherFolder)
{
    steps.scope = ProductScope::AntiMalware;
    std::vector<std::wstring> log = Run();
    EXPECT_EQ(std::count(log.begin(), log.end(), L"GenMLVLogFiles Succ"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), L"LoadOtherInfo Succ"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), L"LoadOnlyForTrevioTool Succ"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), L"GenGDXLogFiles Succ"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), L"GenNeedFileByBDError Succ"), 1);
    ASSERT_EQ(steps.bdErrorCalls.size(), 1u);
    EXPECT_EQ(steps.bdErrorCalls[0].first, L"C:\\Gardex\\Antivirus\\");
    EXPECT_EQ(steps.bdErrorCalls[0].second, Gather() + L"GDX\\AppPath\\Antivirus\\");
    EXPECT_EQ(steps.sections, (std::vector<int>{4}));
    EXPECT_FALSE(DirectoryExists(Gather()));
    EXPECT_EQ(window.Drain().size(), 1u + 15u);
}

TEST_F(DriverTest, EmptyInstallLocationGivesAntivirusOnTheCurrentDrive)
{
    steps.scope = ProductScope::Main;
    Run();
    ASSERT_EQ(steps.bdErrorCalls.size(), 1u);
    EXPECT_EQ(steps.bdErrorCalls[0].first, L"\\Antivirus\\");
    EXPECT_EQ(steps.bdErrorCalls[0].second, Gather() + L"AppPath\\Antivirus\\");
    EXPECT_EQ(steps.sections, (std::vector<int>{1, 2, 3}));
}

TEST_F(DriverTest, RemovalAndDefragScopesRunTheCommonRowsOnly)
{
    for (ProductScope scope : {ProductScope::Removal, ProductScope::Defrag}) {
        steps.scope = scope;
        steps.sections.clear();
        steps.calls.clear();
        Run();
        EXPECT_TRUE(steps.sections.empty());
        EXPECT_EQ(std::count(steps.calls.begin(), steps.calls.end(), L"GenNeedFileByBDError"), 0);
        EXPECT_EQ(std::count(steps.calls.begin(), steps.calls.end(), L"LoadLog"), 1);
        EXPECT_EQ(window.Drain().size(), 1u + 14u);
    }
}

// Packs with the real writer, whose side file is damaged before its check.
struct DamagedArchiveSteps : FakeSteps {
    int ZipGatherFolder(const std::wstring& gather, const std::wstring& archive, const std::vector<LastEntry>& last) override
    {
        zip::WriterOptions options;
        options.beforeCheck = [](HANDLE side) {
            std::string bytes = ReadBytes(side);
            const size_t nameLength = uint8_t(bytes[26]) | (uint8_t(bytes[27]) << 8);
            const size_t extraLength = uint8_t(bytes[28]) | (uint8_t(bytes[29]) << 8);
            for (int i = 0; i < 4; ++i) bytes[30 + nameLength + extraLength + i] = char(0xFF);
            WriteBytes(side, bytes);
        };
        return pelmo::ZipGatherFolder(gather, archive, options, last).files;
    }
};

TEST_F(DriverTest, AnArchiveThatFailsItsCheckIsNotOffered)
{
    DamagedArchiveSteps damaged;
    damaged.tempFolder = dir.Path();
    archive = DoGatherInfo(window.hwnd, 0, damaged);
    std::vector<std::wstring> log = LogTexts(logPath);
    EXPECT_FALSE(FileExists(archive));
    EXPECT_FALSE(FileExists(archive + L".part"));
    auto check = std::find_if(log.begin(), log.end(),
                              [](const std::wstring& l) { return l.rfind(L"Archive check failed at ", 0) == 0; });
    ASSERT_NE(check, log.end());
    EXPECT_NE(check->find(L".txt: damaged deflate data"), std::wstring::npos) << ToUtf8(*check);
    ASSERT_NE(check + 1, log.end());
    EXPECT_EQ(*(check + 1), L"ZipFile except");
}

TEST_F(DriverTest, AGatherFolderThatCannotBeMadeAndHeldEndsTheRun)
{
    // A file named GetInfoDir, held open without delete sharing, cannot be
    // renamed aside; the fallback's folder does not exist. The run never
    // goes on in a folder it does not hold: no row runs.
    WriteBytes(dir.Path() + L"GetInfoDir", "blocker");
    UniqueFile blocker(CreateFileW((dir.Path() + L"GetInfoDir").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(blocker);
    steps.fallbackFolder = dir.Path() + L"missing\\";
    std::vector<std::wstring> log = Run();
    EXPECT_EQ(archive, dir.Path() + L"missing\\Pelmo_Debug_Info.zip");
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[log.size() - 4].rfind(L"the folder " + dir.Path() + L"GetInfoDir is there and cannot be renamed aside: ", 0),
              0u)
        << ToUtf8(log[log.size() - 4]);
    EXPECT_EQ(log[log.size() - 3].rfind(L"No gather folder: the gather folder " + dir.Path() +
                                            L"missing\\GetInfoDir cannot be made and held: ",
                                        0),
              0u)
        << ToUtf8(log[log.size() - 3]);
    EXPECT_EQ(log[log.size() - 2], L"DoGatherInfo Except");
    EXPECT_EQ(log.back(), L"DoGatherInfo End: " + archive);
    EXPECT_FALSE(FileExists(archive));
    EXPECT_TRUE(steps.calls.empty());
    EXPECT_FALSE(DirectoryExists(dir.Path() + L"missing"));
    EXPECT_EQ(ReadBytes(dir.Path() + L"GetInfoDir"), "blocker");
}

TEST(ScopeRules, SaveLineListFormatAndFailure)
{
    TempDir dir;
    SaveLineList({}, dir.Path() + L"empty.txt");
    EXPECT_EQ(ReadBytes(dir.Path() + L"empty.txt"), "\xFF\xFE");
    SaveLineList({L"a", L"b\r\nc", L"\u00e9"}, dir.Path() + L"l.txt");
    const wchar_t expected[] = L"\uFEFFa\r\nb\r\nc\r\n\u00e9\r\n";
    EXPECT_EQ(ReadBytes(dir.Path() + L"l.txt"),
              std::string(reinterpret_cast<const char*>(expected), (sizeof(expected) - 2)));
    EXPECT_THROW(SaveLineList({L"x"}, dir.Path() + L"missing\\l.txt"), Error);
}

}  // namespace
}  // namespace pelmo::test

namespace pelmo {
namespace {

using test::FakeSteps;
using test::TempDir;
using test::WriteBytes;

// The gather folder is this run's own: made anew, and held so that nobody
// can rename it or put a link in its place while the run works in it.
class HoldingSteps : public FakeSteps {
public:
    DWORD renameError = 0;
    void LoadLog(const std::wstring& gather) override
    {
        const std::wstring dir = ExcludeTrailingBackslash(gather);
        if (MoveFileExW(dir.c_str(), (dir + L"-swapped").c_str(), 0)) {
            MoveFileExW((dir + L"-swapped").c_str(), dir.c_str(), 0);
        } else {
            renameError = GetLastError();
        }
        FakeSteps::LoadLog(gather);
    }
};

TEST(DriverOwnership, TheGatherFolderCannotBeSwappedDuringTheRun)
{
    TempDir dir;
    HoldingSteps steps;
    steps.tempFolder = dir.Path();
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread has a queue from here on
    GatherResult result = GatherReport(nullptr, 0, steps);
    EXPECT_EQ(steps.renameError, DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(result.archiveMade);
    // Without a window nothing was posted (a null window means this thread's queue).
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_GATHER_PROGRESS, WM_GATHER_PROGRESS, PM_REMOVE));
    // Still held while the result lives (the save flow's rescue copy reads
    // it): nothing removes or renames it by path.
    EXPECT_FALSE(RemoveFolder(dir.Path() + L"GetInfoDir\\"));
    EXPECT_TRUE(DirectoryExists(dir.Path() + L"GetInfoDir"));
    // Released with the result's hold.
    result.gatherHold.reset();
    EXPECT_TRUE(RemoveFolder(dir.Path() + L"GetInfoDir\\"));
}

// An old archive that another process holds is never taken for this run's:
// the new one takes a free name beside it, and the result says so.
TEST(DriverOwnership, AHeldOldArchiveGivesTheNewOneAFreeName)
{
    TempDir dir;
    FakeSteps steps;
    steps.tempFolder = dir.Path();
    WriteBytes(dir.Path() + L"Pelmo_Debug_Info.zip", "old");
    UniqueFile held(CreateFileW((dir.Path() + L"Pelmo_Debug_Info.zip").c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    GatherResult result = GatherReport(nullptr, 0, steps);
    EXPECT_TRUE(result.archiveMade);
    EXPECT_EQ(result.archivePath, dir.Path() + L"Pelmo_Debug_Info (2).zip");
    EXPECT_EQ(test::ReadBytes(result.archivePath), "PK");
    held.reset();
    // A packing that fails makes nothing, whatever lies at the path.
    steps.failing = {L"ZipGatherFolder"};
    result = GatherReport(nullptr, 0, steps);
    EXPECT_FALSE(result.archiveMade);
}

// Without a temporary folder the platform can report, the gather folder is
// the program's own fallback, never one relative to the current folder. It
// is made anew there too: a folder left at its name (planted or earlier) is
// renamed aside and deleted, and none of its files reaches the archive.
TEST(DriverOwnership, NoTemporaryFolderUsesAFreshFallbackBesideTheProgram)
{
    TempDir dir;
    FakeSteps steps;
    steps.tempFolder = L"";
    steps.fallbackFolder = dir.Path() + L"program\\";
    WriteBytes(dir.Path() + L"program\\GetInfoDir\\old.txt", "planted");
    const GatherResult result = GatherReport(nullptr, 0, steps);
    EXPECT_EQ(result.archivePath, dir.Path() + L"program\\Pelmo_Debug_Info.zip");
    EXPECT_TRUE(result.archiveMade);
    ASSERT_FALSE(steps.filesAtZipTime.empty());
    for (const std::wstring& f : steps.filesAtZipTime) EXPECT_EQ(f.find(L"old.txt"), std::wstring::npos) << ToUtf8(f);
    EXPECT_FALSE(FileExists(dir.Path() + L"program\\GetInfoDir\\old.txt"));
    EXPECT_EQ(result.record.gatherNotes,
              std::vector<std::wstring>{L"no usable temporary folder; the gather folder is made beside the program, in " +
                                        dir.Path() + L"program\\"});
    // The old folder went aside and was deleted: nothing of it is left.
    WIN32_FIND_DATAW fd;
    UniqueFind find(FindFirstFileW((dir.Path() + L"program\\GetInfoDir-*").c_str(), &fd));
    EXPECT_FALSE(find);
}

// A real hardware fault: a write through a null pointer.
void WriteThroughNull()
{
    static int* volatile nowhere = nullptr;
    *nowhere = 7;
}

// A hardware fault in the side task ends only the side task.
class FaultingSideTask : public FakeSteps {
public:
    void WriteSystemInfoFile(const std::wstring&) override { WriteThroughNull(); }
};

TEST(DriverOwnership, AFaultInTheSideTaskCostsOnlyItsFile)
{
    TempDir dir;
    FaultingSideTask steps;
    steps.tempFolder = dir.Path();
    const GatherResult result = GatherReport(nullptr, 0, steps);
    EXPECT_TRUE(result.archiveMade);
    EXPECT_FALSE(FileExists(dir.Path() + L"GetInfoDir\\SystemInfo.txt"));
    EXPECT_TRUE(FileExists(dir.Path() + L"GetInfoDir\\Pelmo_Debug_Info.txt"));
}

// What an earlier run in the same process left in the product's run state
// (its folder, a version it switched to) is gone when the next run looks.
class SeesTheProductState : public FakeSteps {
public:
    void FindAppPath() override
    {
        seenAppPath = AppPath();
        seenVersion = ProductRun().productVersion;
        FakeSteps::FindAppPath();
    }
    std::wstring seenAppPath = L"(not run)";
    std::wstring seenVersion;
};

TEST(DriverOwnership, ARunStartsWithoutTheLastRunsProductState)
{
    TempDir dir;
    SeesTheProductState steps;
    steps.tempFolder = dir.Path();
    AppPath() = L"C:\\an earlier run\\";
    ProductRun().productVersion = L"8";
    GatherReport(nullptr, 0, steps);
    EXPECT_EQ(steps.seenAppPath, L"");
    EXPECT_EQ(steps.seenVersion, L"9");
}

// A fault while the signature list is made costs that member's lines only:
// the archive is made with the member saying what failed, and the record
// still comes last.
class FaultingSignatures : public FakeSteps {
public:
    LineList SignatureLines() override
    {
        WriteThroughNull();
        return {};
    }
};

TEST(DriverOwnership, AFaultInAnAddedMemberCostsOnlyItsLines)
{
    TempDir dir;
    FaultingSignatures steps;
    steps.tempFolder = dir.Path();
    const GatherResult result = GatherReport(nullptr, 0, steps);
    EXPECT_TRUE(result.archiveMade);
    EXPECT_EQ(test::Utf16Lines(steps.signaturesTxt),
              std::vector<std::wstring>{L"Signatures.txt could not be made: Exception 0xC0000005"});
    EXPECT_FALSE(test::Utf16Lines(steps.runInfo).empty());
    EXPECT_FALSE(steps.indexHtml.empty());
}

class SignaturesWithCredentials : public test::FakeSteps {
public:
    LineList SignatureLines() override
    {
        return {L"===== Run =====", L"C:\\T\\sync.exe --password=hunter2\t\t\tno file found",
                L"C:\\T\\agent.exe https://anna:hunter3@files.example/\t\t\tno file found"};
    }
};

// The member's lines leave masked, and the run record counts them under the
// member's name and the rules.
TEST(DriverOwnership, AnAddedMembersCredentialsAreMaskedAndCounted)
{
    TempDir dir;
    SignaturesWithCredentials steps;
    steps.tempFolder = dir.Path();
    const GatherResult result = GatherReport(nullptr, 0, steps);
    EXPECT_TRUE(result.archiveMade);
    EXPECT_EQ(test::Utf16Lines(steps.signaturesTxt),
              (std::vector<std::wstring>{L"===== Run =====", L"C:\\T\\sync.exe --password=[redacted]\t\t\tno file found",
                                         L"C:\\T\\agent.exe https://anna:[redacted]@files.example/\t\t\tno file found"}));
    const std::vector<std::wstring> record = test::Utf16Lines(steps.runInfo);
    auto masked = std::find_if(record.begin(), record.end(),
                               [](const std::wstring& l) { return l.rfind(L"Masked: ", 0) == 0; });
    ASSERT_NE(masked, record.end());
    EXPECT_NE(masked->find(L"; Signatures.txt: 2 (password switch 1, URL user information 1)"), std::wstring::npos)
        << ToUtf8(*masked);
}

}  // namespace
}  // namespace pelmo
