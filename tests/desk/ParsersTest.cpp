// Each parser on tables of lines as the Windows program writes them.
#include <gtest/gtest.h>

#include "parse/Parsers.h"
#include "store/Database.h"

using namespace desk;

namespace {

struct Parsed {
    std::vector<Row> rows;
    Row archive{TableNamed("archives")};
    int64_t warnings = 0;

    std::vector<const Row*> Of(const char* table) const
    {
        std::vector<const Row*> out;
        for (const Row& r : rows)
            if (std::string(r.table->name) == table) out.push_back(&r);
        return out;
    }
};

Parsed ParseLines(void (*parser)(const DecodedText&, ParseContext&), const std::vector<std::string>& lines)
{
    Parsed p;
    DecodedText text;
    text.lines = lines;
    ParseContext ctx(p.rows, p.archive, "member.txt");
    parser(text, ctx);
    ctx.Finish(text);
    for (const Row* w : p.Of("parse_warnings")) p.warnings += std::get<int64_t>(w->Get("count"));
    return p;
}

std::string S(const Row* r, const char* c) { return ValueText(r->Get(c)); }
bool Null(const Row* r, const char* c) { return std::holds_alternative<std::monostate>(r->Get(c)); }

const std::string kStars(81, '*');

}  // namespace

TEST(Parsers, ServiceLines)
{
    struct Case {
        std::string line;
        const char *name, *type, *state, *exit, *start, *image, *version;  // version nullptr: NULL
    };
    const Case cases[] = {
        {"BITS Service                   10  1  1077 3 C:\\windows\\system32\\svchost.exe -k netsvcs ", "BITS Service",
         "16", "1", "1077", "3", "C:\\windows\\system32\\svchost.exe -k netsvcs", nullptr},
        {"HTTP                           1  1  1077 3 C:\\windows\\system32\\drivers\\http.sys Ver:", "HTTP", "1", "1",
         "1077", "3", "C:\\windows\\system32\\drivers\\http.sys", ""},
        {"Windows Presentation Foundation Font Cache 3.0.0.0 10  1  1077 3 C:\\wpf\\pfc.exe Ver:3.0.0.0",
         "Windows Presentation Foundation Font Cache 3.0.0.0", "16", "1", "1077", "3", "C:\\wpf\\pfc.exe", "3.0.0.0"},
        {"Print Spooler                  110  4  0 2 C:\\Program Files\\x y\\sp.exe Ver:6.1.7601.1", "Print Spooler",
         "272", "4", "0", "2", "C:\\Program Files\\x y\\sp.exe", "6.1.7601.1"},
        {"Odd                            20  4  -1 2  ", "Odd", "32", "4", "-1", "2", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Parsed p = ParseLines(ParseMainReport, {"Version:9.0.0.1", kStars, "pid, name hnd,thd| io|mem,  vmem| runtime, cpu", "",
                                         kStars, c.line, kStars});
        auto s = p.Of("services");
        ASSERT_EQ(s.size(), 1u) << c.line;
        EXPECT_EQ(S(s[0], "name"), c.name);
        EXPECT_EQ(S(s[0], "service_type"), c.type);
        EXPECT_EQ(S(s[0], "state"), c.state);
        EXPECT_EQ(S(s[0], "exit_code"), c.exit);
        EXPECT_EQ(S(s[0], "start_type"), c.start);
        if (c.image) EXPECT_EQ(S(s[0], "image_path"), c.image);
        else EXPECT_TRUE(Null(s[0], "image_path")) << c.line;
        if (c.version) EXPECT_EQ(S(s[0], "file_version"), c.version);
        else EXPECT_TRUE(Null(s[0], "file_version")) << c.line;
        EXPECT_EQ(p.warnings, 0) << c.line;
    }
}

TEST(Parsers, MainReportBlocks)
{
    const std::vector<std::string> lines = {
        "Version:9.0.0.1",
        "Date:12/13/2026 2:15:01 AM",
        kStars,
        "OS Name:\tWindows 7 x64 Service Pack 1",
        "OS Version:\t6.1.7601",
        "ComputerName:\tVM",
        "OS Type:\t64bit",
        "Memory Size:\t24105 MB",
        "Free Space:\t73,06 GB",
        "",
        kStars,
        "pid, name            sid gdi,u,hnd,thd| io|mem,  vmem| runtime, cpu",
        "038 services.exe      1 0 0 128 ,11| -1|  20M, 12M| normal,45.90 s C:\\windows\\system32",
        "180 my tool.exe       1 0 0 32  , 1| -1|  13M,  2M| normal,399 ms,12% C:\\Program Files\\t",
        "garbage row",
        "",
        "Virtual memory:2024/2048 MB(free/total)",
        kStars,
        "Lanman Server                  20  1  1077 4 C:\\windows\\system32\\svchost.exe -k netsvcs ",
        kStars,
        "",
        "===== BHOs =====",
        "",
        "Helper Object, C:\\Program Files\\bho, inc\\bho.dll",
        "",
        "===== Autoruns =====",
        "",
        "---------- Startup ----------",
        "C:\\Users\\u\\Start Menu\\Programs\\Startup\\tool.exe",
        "---------- Run ----------",
        "Updater=\"C:\\Program Files\\Up\\up.exe\" /min",
        kStars,
        "[AntiVirusProduct]",
        "",
        "Name:Defender",
        "Enabled=True(00061100)",
        "UptoDate=False",
        "",
        "[AntiSpywareProduct]",
        "",
        "[FirewallProduct]",
        "",
        "[Windows FireWall]",
        "HomeNetFwEnabled=True",
        "PublicNetFwEnabled=False",
        "FireWallEnabled=False",
        kStars,
        "Engine.dll   Ver:10.2.65535.1   MD5:0B654900CFA9077BFD78AAF12737B2DE   DT:12/13/2026 2:14:48 AM",
        "a, b\\c.txt   Ver:   MD5:d41d8cd98f00b204e9800998ecf8427e   DT:12/12/2026 4:14:48 PM",
    };
    Parsed p = ParseLines(ParseMainReport, lines);
    EXPECT_EQ(S(&p.archive, "tool_version"), "9.0.0.1");
    EXPECT_EQ(S(&p.archive, "report_date"), "2026-12-13 02:15:01");
    EXPECT_EQ(S(&p.archive, "machine"), "VM");
    EXPECT_EQ(S(&p.archive, "windows"), "6.1.7601");
    EXPECT_EQ(S(&p.archive, "windows_major"), "6");
    EXPECT_EQ(S(&p.archive, "bits"), "64");
    EXPECT_EQ(S(&p.archive, "memory_mb"), "24105");
    EXPECT_EQ(S(&p.archive, "disk_free_gb"), "73.06");

    auto procs = p.Of("processes");
    ASSERT_EQ(procs.size(), 2u);
    EXPECT_EQ(S(procs[0], "pid"), "56");
    EXPECT_EQ(S(procs[0], "image"), "C:\\windows\\system32\\services.exe");
    EXPECT_EQ(S(procs[0], "memory_kb"), "20480");
    EXPECT_EQ(S(procs[1], "image"), "C:\\Program Files\\t\\my tool.exe");
    EXPECT_EQ(S(procs[1], "cpu_percent"), "12");

    ASSERT_EQ(p.Of("services").size(), 1u);
    auto bho = p.Of("browser_helpers");
    ASSERT_EQ(bho.size(), 1u);
    EXPECT_EQ(S(bho[0], "name"), "Helper Object, C:\\Program Files\\bho");  // the file is after the last ", "
    auto autoruns = p.Of("autoruns");
    ASSERT_EQ(autoruns.size(), 2u);
    EXPECT_EQ(S(autoruns[0], "location"), "Startup");
    EXPECT_EQ(S(autoruns[0], "name"), "tool.exe");
    EXPECT_EQ(S(autoruns[1], "location"), "Run");
    EXPECT_EQ(S(autoruns[1], "name"), "Updater");
    EXPECT_EQ(S(autoruns[1], "command"), "\"C:\\Program Files\\Up\\up.exe\" /min");

    auto sec = p.Of("security_products");
    ASSERT_EQ(sec.size(), 4u);
    EXPECT_EQ(S(sec[0], "kind"), "antivirus");
    EXPECT_EQ(S(sec[0], "name"), "Defender");
    EXPECT_EQ(S(sec[0], "enabled"), "1");
    EXPECT_EQ(S(sec[0], "up_to_date"), "0");
    EXPECT_EQ(S(sec[1], "name"), "Home");
    EXPECT_EQ(S(sec[1], "enabled"), "1");
    EXPECT_EQ(S(sec[3], "name"), "Overall");

    auto files = p.Of("product_files");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(S(files[0], "path"), "Engine.dll");
    EXPECT_EQ(S(files[0], "version"), "10.2.65535.1");
    EXPECT_EQ(S(files[0], "md5"), "0b654900cfa9077bfd78aaf12737b2de");
    EXPECT_EQ(S(files[1], "path"), "a, b\\c.txt");
    EXPECT_TRUE(Null(files[1], "version"));
    EXPECT_EQ(p.warnings, 1);  // the garbage row only
}

TEST(Parsers, FilesInfoAndRegistryExport)
{
    Parsed f = ParseLines(ParseFilesInfo, {"", "===== Molvane =====", "",
                                    "C:\\P\\Molvane\\Engine.dll, 10.2.65535.1, 79102, 0b654900cfa9077bfd78aaf12737b2de",
                                    "C:\\P\\odd, name.txt, , 34, f4435557030ee3dfd89a1c3dcc8049d4", "broken line"});
    auto rows = f.Of("product_files");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(S(rows[0], "product"), "Molvane");
    EXPECT_EQ(S(rows[0], "size"), "79102");
    EXPECT_EQ(S(rows[1], "path"), "C:\\P\\odd, name.txt");
    EXPECT_TRUE(Null(rows[1], "version"));
    EXPECT_EQ(f.warnings, 1);

    Parsed u = ParseLines(ParseUninstall, {"Windows Registry Editor Version 5.00", "", "[HKEY_LOCAL_MACHINE\\U\\Molvane_is1]",
                                    "\"DisplayName\"=\"Molvane\"", "\"DisplayVersion\"=\"9.0\"",
                                    "\"InstallLocation\"=\"C:\\\\P\\\\Mol \\\"x\\\"\\\\\"", "\"EstimatedSize\"=dword:00000400",
                                    "", "[HKEY_LOCAL_MACHINE\\U\\KB123]", "\"ParentKeyName\"=\"x\"", "not a value"});
    auto progs = u.Of("installed_programs");
    ASSERT_EQ(progs.size(), 1u);
    EXPECT_EQ(S(progs[0], "display_name"), "Molvane");
    EXPECT_EQ(S(progs[0], "display_version"), "9.0");
    EXPECT_EQ(S(progs[0], "install_location"), "C:\\P\\Mol \"x\"\\");
    EXPECT_EQ(u.warnings, 1);
}

TEST(Parsers, RunRecordSignaturesAndProcesses)
{
    Parsed r = ParseLines(ParseRunInfo, {"Pelmo Helper run record", "", "[Tool]", "Version: 9.0.0.1", "[Time]",
                                  "Start: 2026-12-13 02:15:00 local, 2026-12-13 02:15:00 UTC", "[Machine]",
                                  "Windows: 10.0 build 19045", "[Rights]", "Elevated: no", "User: ann", "[Steps]",
                                  "GetOSInfoEx  Succ  96 ms", "EnumTasks  Except  8675 ms  access denied",
                                  "Side task: WriteSystemInfoFile  Succ  2027 ms",
                                  "Bound reached: Signatures.txt after 30.000 s", "[Files left out]",
                                  "C:\\x\\a.log  locked", "locked: 1", "[Archive]", "Entries: 71, this record the last"});
    EXPECT_EQ(S(&r.archive, "windows"), "10.0.19045");
    EXPECT_EQ(S(&r.archive, "elevated"), "0");
    EXPECT_EQ(S(&r.archive, "user_name"), "ann");
    EXPECT_EQ(S(&r.archive, "report_day"), "20800");
    auto steps = r.Of("steps");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(S(steps[1], "result"), "Except");
    EXPECT_EQ(S(steps[1], "ms"), "8675");
    EXPECT_EQ(S(steps[1], "error"), "access denied");
    EXPECT_EQ(S(steps[2], "name"), "Side task: WriteSystemInfoFile");
    auto notes = r.Of("run_notes");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(S(notes[0], "what"), "Signatures.txt");
    EXPECT_EQ(S(notes[1], "reason"), "locked");
    EXPECT_EQ(r.warnings, 0);

    Parsed s = ParseLines(ParseSignatures, {"Signatures of ...", "Fields, tab-separated: ...", "", "===== Autoruns: Run =====",
                                     "C:\\a.exe\tABCD\t12\tsigned, trusted\tPelmo Ltd\tCA\t2026-01-01",
                                     "C:\\gone.exe\t\t\tno file found", "no tabs here"});
    auto sig = s.Of("signatures");
    ASSERT_EQ(sig.size(), 2u);
    EXPECT_EQ(S(sig[0], "source"), "Autoruns: Run");
    EXPECT_EQ(S(sig[0], "sha256"), "abcd");
    EXPECT_EQ(S(sig[0], "signer"), "Pelmo Ltd");
    EXPECT_EQ(S(sig[1], "status"), "no file found");
    EXPECT_TRUE(Null(sig[1], "sha256"));
    EXPECT_EQ(s.warnings, 1);

    Parsed p = ParseLines(ParseProcesses,
                   {"pid 304, parent 0, session 1, Host, x.exe, user VM\\root, integrity High, 32-bit, started 2026-12-13 "
                    "02:14:55, image C:\\P\\Host, x.exe, command line \"C:\\P\\Host, x.exe\" /a, b",
                    "pid 56, parent 40, session 0, services.exe, user not known, integrity not known, bitness not known, "
                    "started not known, image not known, command line not readable (error 50)",
                    "pid 8, parent 4, session 0, System: cannot be opened (error 5)", "", "Process tree:", "x (1)"});
    auto pr = p.Of("processes");
    ASSERT_EQ(pr.size(), 3u);
    EXPECT_EQ(S(pr[0], "image"), "C:\\P\\Host, x.exe");
    EXPECT_EQ(S(pr[0], "command_line"), "\"C:\\P\\Host, x.exe\" /a, b");
    EXPECT_EQ(S(pr[0], "user_name"), "VM\\root");
    EXPECT_EQ(S(pr[1], "image"), "services.exe");
    EXPECT_TRUE(Null(pr[1], "command_line"));
    EXPECT_EQ(S(pr[2], "image"), "System");
    EXPECT_EQ(p.warnings, 0);
}

TEST(Parsers, ScheduledTasks)
{
    Parsed t = ParseLines(ParseTasks, {"", "Folder: \\", "HostName:      PC", "TaskName:      \\Pelmo T\xC3\xA2" "che",
                                "Next Run Time: N/A", "Status:        Ready", "", "TaskName: \\Two", "Status: Disabled"});
    auto tasks = t.Of("scheduled_tasks");
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(S(tasks[0], "name"), "\\Pelmo T\xC3\xA2" "che");
    EXPECT_EQ(S(tasks[0], "next_run"), "N/A");
    EXPECT_EQ(S(tasks[1], "status"), "Disabled");
}
