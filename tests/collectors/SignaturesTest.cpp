/*
 * Tests how autorun command lines and service image paths are turned into files, how those files
 * are gathered into headed blocks, and how SignatureLines writes one tab-separated line per file.
 * FakeFiles stands in for the file system, so resolution can be checked without a real machine.
 * TableCheck stands in for the per-file hash and trust check: it counts calls and holds one path
 * until released or cancelled, so the per-file and whole-list time bounds and their journal
 * entries can be tested. The last test runs the real blocks and the real check on this machine.
 */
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
#include "tests/fakes/TempDir.h"

namespace pelmo {
namespace {

// A file system of listed files (letter case ignored), a few variables and
// the system path of a Windows in C:\Windows.
class FakeFiles : public ICommandFiles {
public:
    // Paths are kept as given and lookups ignore letter case, so a path built as
    // C:\Windows\System32 still matches the lower-case entry.
    explicit FakeFiles(std::set<std::wstring> files) : m_files(std::move(files)) {}
    bool FileExists(const std::wstring& path) const override
    {
        // A linear scan, because the set is ordered case-sensitively and cannot answer a lookup
        // that ignores case.
        for (const auto& f : m_files)
            if (SameText(f, path)) return true;
        return false;
    }
    std::wstring Expand(const std::wstring& text) const override
    {
        std::wstring out = text;
        // Only these two variables are known, and any other %...% text stays as written.
        out = ReplaceAllText(out, L"%SystemRoot%", L"C:\\Windows");
        out = ReplaceAllText(out, L"%ProgramFiles%", L"C:\\Program Files");
        return out;
    }
    std::vector<std::wstring> SearchFolders() const override
    {
        // The order matters: regedit is found only in the third folder and helper.dll in the
        // fourth, after the earlier folders miss.
        return {L"C:\\Windows\\system32", L"C:\\Windows\\System", L"C:\\Windows", L"C:\\Tools"};
    }

private:
    std::set<std::wstring> m_files;
};

const FakeFiles& Machine()
{
    // Built on first call and shared by every test. It holds the files the cases expect to find,
    // among them the planted C:\Program.exe.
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
        L"C:\\Program.exe",
        L"C:\\Apps\\runner.exe",
        L"C:\\Drv\\filter.sys",
    });
    return files;
}

TEST(CommandFile, EachFormOfCommandLineNamesItsFile)
{
    // When nothing is found, the reading kept is the one the text most plainly names. A quoted
    // path is kept as written, and an unquoted path up to its .exe. An unquoted name without an
    // extension is left bare, as C:\Gone\tool, and a blank line gives an empty path.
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
        // Environment variables are expanded first.
        {L"%SystemRoot%\\system32\\notepad.exe %SystemRoot%\\x.txt", L"C:\\Windows\\system32\\notepad.exe", true},
        {L"\"%ProgramFiles%\\Pelmo Suite\\agent.exe\"", L"C:\\Program Files\\Pelmo Suite\\agent.exe", true},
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

TEST(CommandFile, ServiceImagePathsReadAsTheServiceManagerReadsThem)
{
    struct Case {
        const wchar_t* imagePath;
        const wchar_t* path;
        bool found;
    } cases[] = {
        {L"\\SystemRoot\\System32\\drivers\\disk.sys", L"C:\\Windows\\System32\\drivers\\disk.sys", true},
        {L"System32\\drivers\\disk.sys", L"C:\\Windows\\System32\\drivers\\disk.sys", true},
        {L"\\??\\C:\\Drv\\filter.sys", L"C:\\Drv\\filter.sys", true},
        {L"C:\\Program Files\\Pelmo Suite\\agent.exe", L"C:\\Program Files\\Pelmo Suite\\agent.exe", true},
        {L"\"C:\\Program Files\\Pelmo Suite\\agent.exe\" -service", L"C:\\Program Files\\Pelmo Suite\\agent.exe", true},
        {L"%SystemRoot%\\system32\\svchost.exe -k netsvcs", L"C:\\Windows\\system32\\svchost.exe", true},
        {L"\\SystemRoot\\System32\\drivers\\gone.sys", L"C:\\Windows\\System32\\drivers\\gone.sys", false},
    };
    for (const auto& c : cases) {
        const CommandFile file = ResolveImagePath(c.imagePath, L"C:\\Windows", Machine());
        EXPECT_EQ(file.path, c.path) << c.imagePath;
        EXPECT_EQ(file.found, c.found) << c.imagePath;
    }
}

TEST(Signatures, BlocksNameEachFileOnceInTheSourcesOrder)
{
    // Run's first two entries name one file in two spellings, so only one entry remains, spelled
    // as found along the search path. The missing file stays in with found false, and blocks keep
    // the order of their sources.
    const auto autoruns = AutorunSignatureBlocks(
        {{L"Run", {L"notepad.exe a", L"%SystemRoot%\\system32\\NOTEPAD.EXE b", L"\"C:\\Gone\\x.exe\""}},
         {L"RunOnceEx", {L"rundll32.exe shell32.dll,Control_RunDLL"}}},
        Machine());
    ASSERT_EQ(autoruns.size(), 2u);
    EXPECT_EQ(autoruns[0].heading, L"Autoruns: Run");
    ASSERT_EQ(autoruns[0].entries.size(), 2u);
    EXPECT_EQ(autoruns[0].entries[0].path, L"C:\\Windows\\system32\\notepad.exe");
    EXPECT_EQ(autoruns[0].entries[1].path, L"C:\\Gone\\x.exe");
    EXPECT_FALSE(autoruns[0].entries[1].found);
    EXPECT_EQ(autoruns[1].entries.at(0).path, L"C:\\Windows\\system32\\shell32.dll");

    // A svchost service is its ServiceDll; others their image.
    const SignatureBlock services = ServiceSignatureBlock(
        {{L"wuauserv", L"%SystemRoot%\\system32\\svchost.exe -k netsvcs", L"%SystemRoot%\\system32\\wuaueng.dll"},
         {L"Disk", L"\\SystemRoot\\System32\\drivers\\disk.sys", L""},
         {L"Pelmo", L"\"C:\\Program Files\\Pelmo Suite\\agent.exe\" -service", L""},
         {L"Odd", L"C:\\Windows\\system32\\svchost.exe -k odd", L""}},
        L"C:\\Windows", Machine());
    ASSERT_EQ(services.entries.size(), 4u);
    EXPECT_EQ(services.entries[0].path, L"C:\\Windows\\system32\\wuaueng.dll");
    EXPECT_EQ(services.entries[1].path, L"C:\\Windows\\System32\\drivers\\disk.sys");
    EXPECT_EQ(services.entries[2].path, L"C:\\Program Files\\Pelmo Suite\\agent.exe");
    EXPECT_EQ(services.entries[3].path, L"C:\\Windows\\system32\\svchost.exe");

    const SignatureBlock helpers =
        BrowserHelperSignatureBlock({L"C:\\Program Files\\Pelmo Suite\\hook lib.dll", L"", L"C:\\Gone\\bho.dll"}, Machine());
    // The empty path gives no entry, so three inputs make two.
    ASSERT_EQ(helpers.entries.size(), 2u);
    EXPECT_TRUE(helpers.entries[0].found);
    EXPECT_FALSE(helpers.entries[1].found);
}

// Checks of a table, counted; one path never answers until released.
struct TableCheck {
    // Keyed by exact path; a path not in the map gets a default FileCheck.
    std::map<std::wstring, FileCheck> answers;
    // The one path whose check blocks, left empty in tests that need no stall.
    std::wstring stalls;
    // A manual-reset event that starts unsignalled. Once set it stays set, so every waiting check
    // ends.
    UniqueHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::mutex mu;
    // How often each exact spelling was checked, so a test can show a file was checked once or not
    // at all.
    std::map<std::wstring, int> calls;

    // The check captures this, so the TableCheck must outlive every call the returned options
    // make, including a stalled one.
    SignatureOptions Options(DWORD perFileMs, DWORD memberMs)
    {
        SignatureOptions o;
        o.perFileMs = perFileMs;
        o.memberMs = memberMs;
        o.check = [this](const std::wstring& path, bool, const std::atomic<bool>& cancel) {
            {
                // The count is taken under mu because calls to check may overlap.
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

// Builds a check result from a digest and a trust verdict. Signer, issuer and time default to
// empty, as for an unsigned file.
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
    // c:\A.EXE in the second block is C:\a.exe ignoring case. Its line keeps its own spelling but
    // reuses the first answer, and the check runs only once. Files not found are never checked,
    // and a block with no entries still gets its heading.
    const LineList lines = SignatureLines({{L"Autoruns: Run", {{L"C:\\a.exe", true}, {L"C:\\gone.exe", false}}},
                                           {L"Services and drivers", {{L"c:\\A.EXE", true}, {L"C:\\b.dll", true},
                                                                      {L"C:\\locked.dll", true}, {L"C:\\old.sys", true}}},
                                           {L"Browser helper objects", {}}},
                                          table.Options(60000, 60000));
    // Three title lines come first. Each block then gets its heading, its lines and a blank line,
    // with no blank after the last block. An unsigned file keeps empty signer, issuer and time
    // fields, and a not-trusted file shows its result in hex. ERROR_SHARING_VIOLATION prints as
    // error 32.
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
    // Each file may take 300 ms and the list a minute, so stall.exe runs out only its own bound
    // and after.exe is still checked.
    const LineList lines =
        SignatureLines({{L"Running processes", {{L"C:\\stall.exe", true}, {L"C:\\after.exe", true}}}},
                       table.Options(300, 60000));
    ASSERT_EQ(lines.size(), 6u);
    // The 300 ms bound is shown as 1 s.
    EXPECT_EQ(lines[4], L"C:\\stall.exe\t\t\tunreadable: no answer within 1 s");
    EXPECT_EQ(lines[5], L"C:\\after.exe\tff\t1\tunsigned\t\t\t");
    // The journal, started at the top of this test, records the one bound hit: which file it was
    // and after how many milliseconds.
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
    // Three title lines, one heading and three entries.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[4], L"C:\\slow.exe\t\t\tunreadable: no answer within 1 s");
    EXPECT_EQ(lines[5], L"C:\\next.exe\t\t\tnot checked: the list's time bound of 1 s was reached");
    EXPECT_EQ(lines[6], L"C:\\gone.exe\t\t\tno file found");
    EXPECT_EQ(table.calls.count(L"C:\\next.exe"), 0u);
    // Two bounds are journaled, the list's second, with its 200 ms.
    const auto bounds = JournalBounds();
    ASSERT_EQ(bounds.size(), 2u);
    EXPECT_EQ(bounds[1].what, L"Signatures.txt");
    EXPECT_EQ(bounds[1].afterMs, 200u);
    SetEvent(table.release.get());
}

// The real check of this machine's own blocks: every found file has a
// SHA-256 of 64 hex digits and a status; this test program is among the
// running processes.
TEST(Signatures, TheMachinesBlocksUnderThisSystem)
{
    LoadWOW64Funcs();
    // Real blocks and the real check. Each line is then read back field by field.
    const LineList lines = SignatureLines(MachineSignatureBlocks(), RealSignatureOptions());
    const std::wstring self = ModuleFileName(nullptr);
    bool sawSelf = false, sawServices = false, sawServiceDll = false;
    std::wstring block;
    for (const auto& line : lines) {
        // The current heading is tracked so that service rows can be told from the others.
        if (line.rfind(L"=====", 0) == 0) block = line;
        if (line == L"===== Services and drivers =====") sawServices = true;
        // svchost services are listed by their ServiceDll.
        if (block == L"===== Services and drivers =====" && line.find(L".dll\t") != std::wstring::npos) sawServiceDll = true;
        // Blank lines and lines with no tab, such as headings, are skipped.
        if (line.empty() || line.find(L'\t') == std::wstring::npos || line.rfind(L"Fields", 0) == 0) continue;
        std::vector<std::wstring> fields;
        // Splits on every tab and keeps empty fields, so "C:\gone.exe\t\t\tno file found" gives
        // four fields.
        for (size_t start = 0;;) {
            const size_t tab = line.find(L'\t', start);
            fields.push_back(line.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start));
            if (tab == std::wstring::npos) break;
            start = tab + 1;
        }
        ASSERT_GE(fields.size(), 4u) << line;
        // Missing and unreadable files carry no digest. Every other line must have all seven
        // fields.
        if (fields[3] == L"no file found" || fields[3].rfind(L"unreadable", 0) == 0) continue;
        ASSERT_EQ(fields.size(), 7u) << line;
        EXPECT_EQ(fields[1].size(), 64u) << line;
        EXPECT_EQ(fields[1].find_first_not_of(L"0123456789abcdef"), std::wstring::npos) << line;
        // This test program is expected to be unsigned, and its size field must match its bytes on
        // disk.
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
}  // namespace pelmo
