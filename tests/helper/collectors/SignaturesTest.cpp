#include "collectors/Signatures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/Registry.h"
#include "platform/RunJournal.h"
#include "platform/Session.h"
#include "tests/helper/fakes/TempDir.h"

namespace pelmo {
namespace {

// A file system of listed files (letter case ignored), a few variables and
// the system path of a Windows in C:\Windows, seen by a 32-bit process on
// 64-bit Windows: its own %ProgramFiles% is the "(x86)" folder.
class FakeFiles : public ICommandFiles {
public:
    explicit FakeFiles(std::set<std::wstring> files) : m_files(std::move(files)) {}
    bool FileExists(const std::wstring& path) const override
    {
        for (const auto& f : m_files)
            if (SameText(f, path)) return true;
        return false;
    }
    std::wstring Expand(const std::wstring& text, Expansion expansion) const override
    {
        std::wstring out = expansion == Expansion::Native ? NativeVariableNames(text) : text;
        out = ReplaceAllText(out, L"%SystemRoot%", L"C:\\Windows");
        out = ReplaceAllText(out, L"%ProgramFiles%", L"C:\\Program Files (x86)");
        out = ReplaceAllText(out, L"%CommonProgramFiles%", L"C:\\Program Files (x86)\\Common Files");
        out = ReplaceAllText(out, L"%ProgramW6432%", L"C:\\Program Files");
        out = ReplaceAllText(out, L"%CommonProgramW6432%", L"C:\\Program Files\\Common Files");
        return out;
    }
    std::vector<std::wstring> SearchFolders() const override
    {
        return {L"C:\\Windows\\system32", L"C:\\Windows\\System", L"C:\\Windows", L"C:\\Tools"};
    }

private:
    std::set<std::wstring> m_files;
};

const FakeFiles& Machine()
{
    static const FakeFiles files({
        L"C:\\Windows\\system32\\notepad.exe",
        L"C:\\Windows\\system32\\rundll32.exe",
        L"C:\\Windows\\system32\\shell32.dll",
        L"C:\\Windows\\system32\\svchost.exe",
        L"C:\\Windows\\system32\\drivers\\disk.sys",
        L"C:\\Windows\\system32\\wuaueng.dll",
        L"C:\\Windows\\regedit.exe",
        L"C:\\Tools\\helper.dll",
        L"C:\\Program Files\\Pelmo Suite\\agent.exe",
        L"C:\\Program Files\\Pelmo Suite\\hook lib.dll",
        L"C:\\Program Files\\Pelmo Suite\\guard.sys",
        L"C:\\Program Files\\Common Files\\Pelmo\\svc.dll",
        L"C:\\Program Files (x86)\\Pelmo Suite\\agent.exe",
        L"C:\\Vendor Tools\\svc host.exe",
        L"C:\\Program.exe",
        L"C:\\Apps\\runner.exe",
        L"C:\\Apps\\runner",  // a file without an extension: never the program "C:\Apps\runner" runs
        L"C:\\Drv\\filter.sys",
    });
    return files;
}

TEST(CommandFile, EachFormOfCommandLineNamesItsFile)
{
    struct Case {
        const wchar_t* commandLine;
        const wchar_t* path;
        bool found;
    } cases[] = {
        // Quoted, with arguments; a quoted name without an extension gets .exe.
        {L"\"C:\\Program Files\\Pelmo Suite\\agent.exe\" /start \"x y\"", L"C:\\Program Files\\Pelmo Suite\\agent.exe", true},
        {L"\"C:\\Apps\\runner\" -q", L"C:\\Apps\\runner.exe", true},
        // Unquoted with blanks: the readings are tried shortest first, as
        // CreateProcess does, so a planted C:\Program.exe wins over the
        // program meant; without it the whole path is found.
        {L"C:\\Program Files\\Pelmo Suite\\agent.exe /start", L"C:\\Program.exe", true},
        {L"C:\\Apps\\runner -q --long", L"C:\\Apps\\runner.exe", true},
        {L"C:\\Apps\\runner", L"C:\\Apps\\runner.exe", true},
        // Environment variables are expanded first.
        {L"%SystemRoot%\\system32\\notepad.exe %SystemRoot%\\x.txt", L"C:\\Windows\\system32\\notepad.exe", true},
        // Bare names along the system path, .exe added when missing.
        {L"notepad.exe file.txt", L"C:\\Windows\\system32\\notepad.exe", true},
        {L"regedit /s x.reg", L"C:\\Windows\\regedit.exe", true},
        // rundll32: the library is the file, found along the path with .dll added.
        {L"rundll32.exe shell32.dll,Control_RunDLL desk.cpl", L"C:\\Windows\\system32\\shell32.dll", true},
        {L"rundll32 helper,Start", L"C:\\Tools\\helper.dll", true},
        {L"C:\\Windows\\system32\\rundll32.exe \"C:\\Program Files\\Pelmo Suite\\hook lib.dll\",Run",
         L"C:\\Program Files\\Pelmo Suite\\hook lib.dll", true},
        {L"%SystemRoot%\\system32\\rundll32.exe C:\\Program Files\\Pelmo Suite\\hook lib.dll,Run 1",
         L"C:\\Program Files\\Pelmo Suite\\hook lib.dll", true},
        {L"rundll32.exe C:\\Gone\\missing.dll,Entry", L"C:\\Gone\\missing.dll", false},
        // Nothing there: the likeliest reading, said to be missing.
        {L"\"C:\\Gone\\tool.exe\" -a", L"C:\\Gone\\tool.exe", false},
        {L"C:\\Gone dir\\tool.exe /a", L"C:\\Gone dir\\tool.exe", false},
        {L"C:\\Gone\\tool -a", L"C:\\Gone\\tool", false},
        {L"nosuchprogram.exe", L"nosuchprogram.exe", false},
        {L"   ", L"", false},
    };
    for (const auto& c : cases) {
        const CommandFile file = ResolveCommandFile(c.commandLine, Machine());
        EXPECT_EQ(file.path, c.path) << c.commandLine;
        EXPECT_EQ(file.found, c.found) << c.commandLine;
    }
}

// Each path as the consumer's environment expands it: this 32-bit process
// sees the "(x86)" folders, a 64-bit consumer (Explorer for the 64-bit
// view's Run keys and the Startup folders, the service manager, svchost)
// sees C:\Program Files.
TEST(CommandFile, PathsExpandAsTheirConsumerExpandsThem)
{
    struct Case {
        Expansion expansion;
        const wchar_t* commandLine;
        const wchar_t* path;
        bool found;
    } cases[] = {
        {Expansion::ThisProcess, L"\"%ProgramFiles%\\Pelmo Suite\\agent.exe\"",
         L"C:\\Program Files (x86)\\Pelmo Suite\\agent.exe", true},
        {Expansion::Native, L"\"%ProgramFiles%\\Pelmo Suite\\agent.exe\"", L"C:\\Program Files\\Pelmo Suite\\agent.exe",
         true},
        {Expansion::Native, L"\"%programfiles%\\Pelmo Suite\\hook lib.dll\" -x",
         L"C:\\Program Files\\Pelmo Suite\\hook lib.dll", true},
        {Expansion::Native, L"rundll32.exe \"%CommonProgramFiles%\\Pelmo\\svc.dll\",Start",
         L"C:\\Program Files\\Common Files\\Pelmo\\svc.dll", true},
        {Expansion::ThisProcess, L"rundll32.exe \"%CommonProgramFiles%\\Pelmo\\svc.dll\",Start",
         L"C:\\Program Files (x86)\\Common Files\\Pelmo\\svc.dll", false},
    };
    for (const auto& c : cases) {
        const CommandFile file = ResolveCommandFile(c.commandLine, Machine(), c.expansion);
        EXPECT_EQ(file.path, c.path) << c.commandLine;
        EXPECT_EQ(file.found, c.found) << c.commandLine;
    }
}

TEST(CommandFile, NativeNamesOfTheProgramFolderVariables)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* renamed;
    } cases[] = {
        {L"%ProgramFiles%\\a.exe", L"%ProgramW6432%\\a.exe"},
        {L"\"%PROGRAMFILES%\\a b\\c.exe\" %CommonProgramFiles%\\x", L"\"%ProgramW6432%\\a b\\c.exe\" %CommonProgramW6432%\\x"},
        // The x86 folder's own variable, other names and lone signs stay.
        {L"%ProgramFiles(x86)%\\a.exe", L"%ProgramFiles(x86)%\\a.exe"},
        {L"%SystemRoot%\\ProgramFiles%\\x", L"%SystemRoot%\\ProgramFiles%\\x"},
        {L"50% of %ProgramFiles", L"50% of %ProgramFiles"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(NativeVariableNames(c.text), c.renamed) << c.text;
}

// The service manager starts a Win32 service with CreateProcess(NULL, path):
// an unquoted image path with blanks runs the first reading that names a
// file, so a planted C:\Program.exe runs instead of the vendor's program.
// A driver's path is one file, blanks and all.
TEST(CommandFile, ServiceImagePathsReadAsTheServiceManagerReadsThem)
{
    struct Case {
        DWORD type;
        const wchar_t* imagePath;
        const wchar_t* path;
        bool found;
    } cases[] = {
        {SERVICE_KERNEL_DRIVER, L"\\SystemRoot\\System32\\drivers\\disk.sys", L"C:\\Windows\\System32\\drivers\\disk.sys", true},
        {SERVICE_KERNEL_DRIVER, L"System32\\drivers\\disk.sys", L"C:\\Windows\\System32\\drivers\\disk.sys", true},
        {SERVICE_FILE_SYSTEM_DRIVER, L"\\??\\C:\\Drv\\filter.sys", L"C:\\Drv\\filter.sys", true},
        {SERVICE_KERNEL_DRIVER, L"C:\\Program Files\\Pelmo Suite\\guard.sys", L"C:\\Program Files\\Pelmo Suite\\guard.sys",
         true},
        {SERVICE_WIN32_OWN_PROCESS, L"C:\\Program Files\\Pelmo Suite\\agent.exe", L"C:\\Program.exe", true},
        {SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, L"C:\\Vendor Tools\\svc host.exe -run",
         L"C:\\Vendor Tools\\svc host.exe", true},
        {SERVICE_WIN32_OWN_PROCESS, L"\"C:\\Program Files\\Pelmo Suite\\agent.exe\" -service",
         L"C:\\Program Files\\Pelmo Suite\\agent.exe", true},
        {SERVICE_WIN32_OWN_PROCESS, L"\"%ProgramFiles%\\Pelmo Suite\\agent.exe\" -service",
         L"C:\\Program Files\\Pelmo Suite\\agent.exe", true},
        {SERVICE_WIN32_SHARE_PROCESS, L"%SystemRoot%\\system32\\svchost.exe -k netsvcs", L"C:\\Windows\\system32\\svchost.exe",
         true},
        // A user service's template (Windows 10): a Win32 own-process type with the user bit.
        {0x50, L"C:\\Program Files\\Pelmo Suite\\agent.exe -user", L"C:\\Program.exe", true},
        {SERVICE_KERNEL_DRIVER, L"\\SystemRoot\\System32\\drivers\\gone.sys", L"C:\\Windows\\System32\\drivers\\gone.sys",
         false},
    };
    for (const auto& c : cases) {
        const CommandFile file = ResolveImagePath(c.imagePath, ImageReadingOf(c.type), L"C:\\Windows", Machine());
        EXPECT_EQ(file.path, c.path) << c.imagePath;
        EXPECT_EQ(file.found, c.found) << c.imagePath;
    }
}

// A machine on which every name is a file, and which records each name it
// is asked about.
class EverythingExists final : public ICommandFiles {
public:
    bool FileExists(const std::wstring& path) const override
    {
        asked.push_back(path);
        return true;
    }
    std::wstring Expand(const std::wstring& text, Expansion) const override
    {
        return ReplaceAllText(text, L"%LOGONSERVER%", L"\\\\dc1");
    }
    std::vector<std::wstring> SearchFolders() const override { return {L"\\\\host\\tools", L"C:\\Windows\\system32"}; }
    mutable std::vector<std::wstring> asked;
};

// A path from the registry or another process that names another machine
// or a device is never opened, not even to see whether it is there: the
// open would send the administrator's credentials to a host the user chose.
TEST(CommandFile, NetworkAndDevicePathsAreNeverOpened)
{
    enum class Reading { Command, File, ServiceImage, DriverImage };
    const struct {
        Reading reading;
        const wchar_t* text;
        const wchar_t* path;  // what the line names
        bool network;
    } kCases[] = {
        {Reading::Command, L"\\\\host\\share\\x.exe -connect 203.0.113.9", L"\\\\host\\share\\x.exe", true},
        {Reading::Command, L"\"\\\\host@SSL\\DavWWWRoot\\tools\\x.exe\" /q", L"\\\\host@SSL\\DavWWWRoot\\tools\\x.exe", true},
        {Reading::Command, L"//host/share/x.exe", L"//host/share/x.exe", true},
        {Reading::Command, L"%LOGONSERVER%\\netlogon\\logon.exe", L"\\\\dc1\\netlogon\\logon.exe", true},
        {Reading::Command, L"\\\\?\\UNC\\host\\share\\x.exe", L"\\\\?\\UNC\\host\\share\\x.exe", true},
        {Reading::Command, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x.exe",
         L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x.exe", true},
        {Reading::Command, L"\\\\.\\pipe\\evil", L"\\\\.\\pipe\\evil", true},
        {Reading::Command, L"C:\\Windows\\system32\\rundll32.exe \\\\host\\share\\x.dll,Entry", L"\\\\host\\share\\x.dll", true},
        {Reading::Command, L"http://host/x.exe", L"http://host/x.exe", true},
        {Reading::File, L"\\\\host\\share\\a b.dll", L"\\\\host\\share\\a b.dll", true},
        {Reading::ServiceImage, L"\\\\host\\share\\svc.exe -k x", L"\\\\host\\share\\svc.exe", true},
        {Reading::DriverImage, L"\\??\\UNC\\host\\share\\drv.sys", L"\\??\\UNC\\host\\share\\drv.sys", true},
        {Reading::DriverImage, L"\\??\\GLOBALROOT\\Device\\Mup\\host\\drv.sys",
         L"\\??\\GLOBALROOT\\Device\\Mup\\host\\drv.sys", true},
        {Reading::DriverImage, L"\\Device\\Mup\\host\\share\\drv.sys", L"\\Device\\Mup\\host\\share\\drv.sys", true},
        // Local paths, long forms included, are looked for as before; a bare
        // name is never looked for in a search folder on a share.
        {Reading::Command, L"C:\\Windows\\system32\\notepad.exe /a", L"C:\\Windows\\system32\\notepad.exe", false},
        {Reading::Command, L"\\\\?\\C:\\Windows\\notepad.exe", L"\\\\?\\C:\\Windows\\notepad.exe", false},
        {Reading::Command, L"tool.exe", L"C:\\Windows\\system32\\tool.exe", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EverythingExists files;
        CommandFile file;
        switch (c.reading) {
        case Reading::Command: file = ResolveCommandFile(c.text, files); break;
        case Reading::File: file = ResolveFilePath(c.text, files); break;
        case Reading::ServiceImage:
            file = ResolveImagePath(c.text, ImageReading::CommandLine, L"C:\\Windows", files);
            break;
        case Reading::DriverImage: file = ResolveImagePath(c.text, ImageReading::WholePath, L"C:\\Windows", files); break;
        }
        for (const auto& asked : files.asked) EXPECT_FALSE(IsNetworkOrDevicePath(asked)) << asked;
        if (c.network) {
            EXPECT_TRUE(file.network);
            EXPECT_FALSE(file.found);
        } else {
            EXPECT_FALSE(file.network);
        }
        EXPECT_EQ(file.path, c.path);
    }
}

TEST(Signatures, BlocksNameEachFileOnceInTheSourcesOrder)
{
    // Each command expands as its consumer does: the 64-bit view's value
    // finds the program in C:\Program Files, the 32-bit view's in the x86 folder.
    const auto autoruns = AutorunSignatureBlocks(
        {{L"Run",
          {{L"notepad.exe a"},
           {L"%SystemRoot%\\system32\\NOTEPAD.EXE b"},
           {L"\"C:\\Gone\\x.exe\""},
           {L"\"%ProgramFiles%\\Pelmo Suite\\agent.exe\" /tray", Expansion::Native},
           {L"\"%ProgramFiles%\\Pelmo Suite\\agent.exe\" /tray", Expansion::ThisProcess}}},
         {L"RunOnceEx", {{L"rundll32.exe shell32.dll,Control_RunDLL"}}}},
        Machine());
    ASSERT_EQ(autoruns.size(), 2u);
    EXPECT_EQ(autoruns[0].heading, L"Autoruns: Run");
    ASSERT_EQ(autoruns[0].entries.size(), 4u);
    EXPECT_EQ(autoruns[0].entries[0].path, L"C:\\Windows\\system32\\notepad.exe");
    EXPECT_EQ(autoruns[0].entries[1].path, L"C:\\Gone\\x.exe");
    EXPECT_FALSE(autoruns[0].entries[1].found);
    EXPECT_EQ(autoruns[0].entries[2].path, L"C:\\Program Files\\Pelmo Suite\\agent.exe");
    EXPECT_EQ(autoruns[0].entries[3].path, L"C:\\Program Files (x86)\\Pelmo Suite\\agent.exe");
    EXPECT_EQ(autoruns[1].entries.at(0).path, L"C:\\Windows\\system32\\shell32.dll");

    // A svchost service is its ServiceDll, expanded as svchost does; others
    // their image, read by the service's type.
    const SignatureBlock services = ServiceSignatureBlock(
        {{L"wuauserv", L"%SystemRoot%\\system32\\svchost.exe -k netsvcs", L"%SystemRoot%\\system32\\wuaueng.dll",
          SERVICE_WIN32_SHARE_PROCESS},
         {L"Disk", L"\\SystemRoot\\System32\\drivers\\disk.sys", L"", SERVICE_KERNEL_DRIVER},
         {L"Pelmo", L"\"C:\\Program Files\\Pelmo Suite\\agent.exe\" -service", L"", SERVICE_WIN32_OWN_PROCESS},
         {L"Odd", L"C:\\Windows\\system32\\svchost.exe -k odd", L"", SERVICE_WIN32_SHARE_PROCESS},
         {L"PelmoSvc", L"%SystemRoot%\\system32\\svchost.exe -k pelmo", L"%CommonProgramFiles%\\Pelmo\\svc.dll",
          SERVICE_WIN32_SHARE_PROCESS},
         {L"Unquoted", L"C:\\Program Files\\Pelmo Suite\\agent.exe", L"", SERVICE_WIN32_OWN_PROCESS},
         {L"Guard", L"C:\\Program Files\\Pelmo Suite\\guard.sys", L"", SERVICE_KERNEL_DRIVER}},
        L"C:\\Windows", Machine());
    ASSERT_EQ(services.entries.size(), 7u);
    EXPECT_EQ(services.entries[0].path, L"C:\\Windows\\system32\\wuaueng.dll");
    EXPECT_EQ(services.entries[1].path, L"C:\\Windows\\System32\\drivers\\disk.sys");
    EXPECT_EQ(services.entries[2].path, L"C:\\Program Files\\Pelmo Suite\\agent.exe");
    EXPECT_EQ(services.entries[3].path, L"C:\\Windows\\system32\\svchost.exe");
    EXPECT_EQ(services.entries[4].path, L"C:\\Program Files\\Common Files\\Pelmo\\svc.dll");
    EXPECT_EQ(services.entries[5].path, L"C:\\Program.exe");
    EXPECT_EQ(services.entries[6].path, L"C:\\Program Files\\Pelmo Suite\\guard.sys");

    const SignatureBlock helpers =
        BrowserHelperSignatureBlock({L"C:\\Program Files\\Pelmo Suite\\hook lib.dll", L"", L"C:\\Gone\\bho.dll"}, Machine());
    ASSERT_EQ(helpers.entries.size(), 2u);
    EXPECT_TRUE(helpers.entries[0].found);
    EXPECT_FALSE(helpers.entries[1].found);
}

// Checks of a table, counted; one path never answers until released.
struct TableCheck {
    std::map<std::wstring, FileCheck> answers;
    std::wstring stalls;
    UniqueHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::mutex mu;
    std::map<std::wstring, int> calls;

    SignatureOptions Options(DWORD perFileMs, DWORD memberMs)
    {
        SignatureOptions o;
        o.perFileMs = perFileMs;
        o.memberMs = memberMs;
        o.check = [this](const std::wstring& path, bool, const std::atomic<bool>& cancel) {
            {
                std::lock_guard<std::mutex> lock(mu);
                ++calls[path];
            }
            if (path == stalls)
                while (!cancel && WaitForSingleObject(release.get(), 20) == WAIT_TIMEOUT) {
                }
            auto it = answers.find(path);
            return it == answers.end() ? FileCheck{} : it->second;
        };
        return o;
    }
};

FileCheck Answer(const wchar_t* sha, uint64_t size, TrustStatus status, const wchar_t* signer = L"",
                 const wchar_t* issuer = L"", const wchar_t* time = L"")
{
    FileCheck c;
    c.digests.sha256 = sha;
    c.digests.size = size;
    c.trust.status = status;
    c.trust.signer = signer;
    c.trust.issuer = issuer;
    c.trust.signingTime = time;
    return c;
}

TEST(Signatures, LinesShowEachAnswerAndCheckEachFileOnce)
{
    TableCheck table;
    table.answers[L"C:\\a.exe"] = Answer(L"aa", 10, TrustStatus::Trusted, L"Pelmo", L"Root CA", L"2026-01-02 03:04:05");
    table.answers[L"C:\\b.dll"] = Answer(L"bb", 20, TrustStatus::Unsigned);
    FileCheck locked;
    locked.digests.error = ERROR_SHARING_VIOLATION;
    table.answers[L"C:\\locked.dll"] = locked;
    FileCheck refused = Answer(L"cc", 30, TrustStatus::NotTrusted, L"X", L"Y");
    refused.trust.result = LONG(0x800B0101);
    table.answers[L"C:\\old.sys"] = refused;
    const LineList lines = SignatureLines({{L"Autoruns: Run", {{L"C:\\a.exe", true}, {L"C:\\gone.exe", false}}},
                                           {L"Services and drivers", {{L"c:\\A.EXE", true}, {L"C:\\b.dll", true},
                                                                      {L"C:\\locked.dll", true}, {L"C:\\old.sys", true}}},
                                           {L"Browser helper objects", {}}},
                                          table.Options(60000, 60000));
    const LineList expected{
        L"Signatures of the files that start with Windows, run as services, drivers or browser helpers, run now, or "
        L"belong to the product",
        L"Fields, tab-separated: path, SHA-256, size, status, signer, issuer, signing time",
        L"",
        L"===== Autoruns: Run =====",
        L"C:\\a.exe\taa\t10\tsigned, trusted\tPelmo\tRoot CA\t2026-01-02 03:04:05",
        L"C:\\gone.exe\t\t\tno file found",
        L"",
        L"===== Services and drivers =====",
        L"c:\\A.EXE\taa\t10\tsigned, trusted\tPelmo\tRoot CA\t2026-01-02 03:04:05",
        L"C:\\b.dll\tbb\t20\tunsigned\t\t\t",
        L"C:\\locked.dll\t\t\tunreadable: error 32",
        L"C:\\old.sys\tcc\t30\tsigned, not trusted (0x800B0101)\tX\tY\t",
        L"",
        L"===== Browser helper objects =====",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(table.calls[L"C:\\a.exe"], 1);
    EXPECT_EQ(table.calls.count(L"c:\\A.EXE"), 0u);
    EXPECT_EQ(table.calls.count(L"C:\\gone.exe"), 0u);
}

TEST(Signatures, AFileThatDoesNotAnswerCostsOnlyItsOwnLine)
{
    StartJournal();
    TableCheck table;
    table.stalls = L"C:\\stall.exe";
    table.answers[L"C:\\after.exe"] = Answer(L"ff", 1, TrustStatus::Unsigned);
    const LineList lines =
        SignatureLines({{L"Running processes", {{L"C:\\stall.exe", true}, {L"C:\\after.exe", true}}}},
                       table.Options(300, 60000));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], L"C:\\stall.exe\t\t\tunreadable: no answer within 1 s");
    EXPECT_EQ(lines[5], L"C:\\after.exe\tff\t1\tunsigned\t\t\t");
    const auto bounds = JournalBounds();
    ASSERT_EQ(bounds.size(), 1u);
    EXPECT_EQ(bounds[0].what, L"Signatures.txt: C:\\stall.exe");
    EXPECT_EQ(bounds[0].afterMs, 300u);
    // The stalled check was asked to stop and ends on its own.
    SetEvent(table.release.get());
}

TEST(Signatures, TheWholeListHasABound)
{
    StartJournal();
    TableCheck table;
    table.stalls = L"C:\\slow.exe";
    const LineList lines = SignatureLines(
        {{L"Running processes", {{L"C:\\slow.exe", true}, {L"C:\\next.exe", true}, {L"C:\\gone.exe", false}}}},
        table.Options(400, 200));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[4], L"C:\\slow.exe\t\t\tunreadable: no answer within 1 s");
    EXPECT_EQ(lines[5], L"C:\\next.exe\t\t\tnot checked: the list's time bound of 1 s was reached");
    EXPECT_EQ(lines[6], L"C:\\gone.exe\t\t\tno file found");
    EXPECT_EQ(table.calls.count(L"C:\\next.exe"), 0u);
    const auto bounds = JournalBounds();
    ASSERT_EQ(bounds.size(), 2u);
    EXPECT_EQ(bounds[1].what, L"Signatures.txt");
    EXPECT_EQ(bounds[1].afterMs, 200u);
    SetEvent(table.release.get());
}

// WOW64 shows a 32-bit process another file at %windir%\regedit.exe than
// the one the 64-bit system runs, as it does in the system folder. A line's
// digest is that of the file the system runs, even when the run read the
// same path before with redirection on (the manifest reads so).
TEST(Signatures, TheLineIsOfTheFileTheSystemRuns)
{
    LoadWOW64Funcs();
    wchar_t windows[MAX_PATH] = {};
    ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::wstring regedit = IncludeTrailingBackslash(windows) + L"regedit.exe";
    const FileDigests native = GetFileDigests(regedit, kDigestSHA256, nullptr, true);
    const FileDigests own = GetFileDigests(regedit, kDigestSHA256, nullptr, false);
    ASSERT_EQ(native.error, 0u);
    ASSERT_EQ(own.error, 0u);
    EXPECT_EQ(native.sha256 != own.sha256, IsWow64());
    ForgetFileDigests();
    EXPECT_EQ(SharedFileDigests(regedit, kDigestMD5 | kDigestSHA256).sha256, own.sha256);
    std::atomic<bool> cancel{false};
    const FileCheck check = CheckFile(regedit, IsWow64(), cancel);
    EXPECT_EQ(check.digests.sha256, native.sha256);
    EXPECT_EQ(SignatureLine(regedit, check).substr(0, regedit.size() + 65), regedit + L"\t" + native.sha256);
}

// The real check of this machine's own blocks: every found file has a
// SHA-256 of 64 hex digits and a status; this test program is among the
// running processes.
TEST(Signatures, TheMachinesBlocksUnderThisSystem)
{
    LoadWOW64Funcs();
    const LineList lines = SignatureLines(MachineSignatureBlocks(), RealSignatureOptions());
    const std::wstring self = ModuleFileName(nullptr);
    bool sawSelf = false, sawServices = false, sawServiceDll = false;
    std::wstring block;
    for (const auto& line : lines) {
        if (line.rfind(L"=====", 0) == 0) block = line;
        if (line == L"===== Services and drivers =====") sawServices = true;
        // svchost services are listed by their ServiceDll.
        if (block == L"===== Services and drivers =====" && line.find(L".dll\t") != std::wstring::npos) sawServiceDll = true;
        if (line.empty() || line.find(L'\t') == std::wstring::npos || line.rfind(L"Fields", 0) == 0) continue;
        std::vector<std::wstring> fields;
        for (size_t start = 0;;) {
            const size_t tab = line.find(L'\t', start);
            fields.push_back(line.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start));
            if (tab == std::wstring::npos) break;
            start = tab + 1;
        }
        ASSERT_GE(fields.size(), 4u) << line;
        if (fields[3] == L"no file found" || fields[3].rfind(L"unreadable", 0) == 0) continue;
        ASSERT_EQ(fields.size(), 7u) << line;
        EXPECT_EQ(fields[1].size(), 64u) << line;
        EXPECT_EQ(fields[1].find_first_not_of(L"0123456789abcdef"), std::wstring::npos) << line;
        if (SameText(fields[0], self)) {
            sawSelf = true;
            EXPECT_EQ(fields[3], L"unsigned");
            EXPECT_EQ(std::stoull(fields[2]), test::ReadBytes(self).size());
        }
    }
    EXPECT_TRUE(sawServices);
    EXPECT_TRUE(sawServiceDll);
    EXPECT_TRUE(sawSelf);
}

}  // namespace
// The line of such a path says so, and no check opens it: a running
// process's image on a share among them.
TEST(Signatures, NetworkPathsAreNotOpened)
{
    TableCheck table;
    table.answers[L"C:\\a.exe"] = Answer(L"aa", 10, TrustStatus::Trusted, L"Pelmo", L"Root CA", L"2026-01-02 03:04:05");
    std::vector<ProcessDetail> processes(3);
    processes[0].image = L"C:\\a.exe";
    processes[1].image = L"\\\\host\\share\\x.exe";
    processes[2].image = L"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\y.exe";
    const LineList lines = SignatureLines({ProcessSignatureBlock(processes)}, table.Options(60000, 60000));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[4], L"C:\\a.exe\taa\t10\tsigned, trusted\tPelmo\tRoot CA\t2026-01-02 03:04:05");
    EXPECT_EQ(lines[5], L"\\\\host\\share\\x.exe\t\t\tnetwork path, not opened");
    EXPECT_EQ(lines[6], L"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\y.exe\t\t\tnetwork path, not opened");
    for (const auto& [asked, count] : table.calls) EXPECT_FALSE(IsNetworkOrDevicePath(asked)) << asked;
}

}  // namespace pelmo
