// Each parser on tables of lines as the Windows program writes them.
#include <gtest/gtest.h>

#include "parse/ArchiveParser.h"
#include "parse/Parsers.h"
#include "store/Database.h"

using namespace desk;

namespace {

// Collects what one parser run writes: rows for every table, the single archives row for facts
// about the whole archive, and the summed warning count.
struct Parsed {
    std::vector<Row> rows;
    Row archive{TableNamed("archives")};
    int64_t warnings = 0;

    // Returns pointers into rows in the order written. They stay valid only while rows is left
    // unchanged.
    std::vector<const Row*> Of(const char* table) const
    {
        std::vector<const Row*> out;
        for (const Row& r : rows)
            if (std::string(r.table->name) == table) out.push_back(&r);
        return out;
    }
};

// Runs one parser on lines given as already decoded, under the member name member.txt. It calls
// Finish before counting warnings from the parse_warnings rows.
Parsed ParseLines(void (*parser)(const DecodedText&, ParseContext&), const std::vector<std::string>& lines)
{
    Parsed p;
    DecodedText text;
    text.lines = lines;
    ParseContext ctx(p.rows, p.archive, "member.txt");
    parser(text, ctx);
    ctx.Finish(text);
    // Each warning row carries a count, so the total is a sum.
    for (const Row* w : p.Of("parse_warnings")) p.warnings += std::get<int64_t>(w->Get("count"));
    return p;
}

// A column's value as text, whatever its type.
std::string S(const Row* r, const char* c) { return ValueText(r->Get(c)); }
// A column holding std::monostate is NULL.
bool Null(const Row* r, const char* c) { return std::holds_alternative<std::monostate>(r->Get(c)); }

// A line of 81 stars, the separator between blocks of the main report.
const std::string kStars(81, '*');

}  // namespace

TEST(Parsers, ServiceLines)
{
    struct Case {
        std::string line;
        const char *name, *type, *state, *exit, *start, *image, *version;  // version nullptr: NULL
    };
    // Each case is one service line placed in the services block. Type reads as hex (10 is 16, 110
    // is 272, 20 is 32), while state, exit code and start type keep their digits. The name may
    // hold digits and dots before the columns. "Ver:" with nothing after it gives an empty
    // version, no "Ver:" gives NULL, and a line with no image gives NULL for both.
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
        // The lines before the case stand for the header, the process block and the memory line,
        // so the service line comes where services are read.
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
    // One report holding every block in turn: header, system facts, processes, services, helpers,
    // autoruns, security products and product files.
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
    // The US date with AM is rewritten as year-month-day on a 24-hour clock.
    EXPECT_EQ(S(&p.archive, "report_date"), "2026-12-13 02:15:01");
    EXPECT_EQ(S(&p.archive, "machine"), "VM");
    EXPECT_EQ(S(&p.archive, "windows"), "6.1.7601");
    EXPECT_EQ(S(&p.archive, "windows_major"), "6");
    EXPECT_EQ(S(&p.archive, "bits"), "64");
    EXPECT_EQ(S(&p.archive, "memory_mb"), "24105");
    // The decimal comma of "73,06" becomes a point.
    EXPECT_EQ(S(&p.archive, "disk_free_gb"), "73.06");

    auto procs = p.Of("processes");
    ASSERT_EQ(procs.size(), 2u);
    // Process ids read as hex, so 038 is 56. Memory 20M is 20 × 1024 = 20480 KB.
    EXPECT_EQ(S(procs[0], "pid"), "56");
    EXPECT_EQ(S(procs[0], "image"), "C:\\windows\\system32\\services.exe");
    EXPECT_EQ(S(procs[0], "memory_kb"), "20480");
    // The image joins the folder at the line's end with the name, which may hold a blank.
    EXPECT_EQ(S(procs[1], "image"), "C:\\Program Files\\t\\my tool.exe");
    // Taken from "399 ms,12%".
    EXPECT_EQ(S(procs[1], "cpu_percent"), "12");

    ASSERT_EQ(p.Of("services").size(), 1u);
    auto bho = p.Of("browser_helpers");
    ASSERT_EQ(bho.size(), 1u);
    EXPECT_EQ(S(bho[0], "name"), "Helper Object");  // the file starts at the path, and may hold ", "
    EXPECT_EQ(S(bho[0], "path"), "C:\\Program Files\\bho, inc\\bho.dll");
    auto autoruns = p.Of("autoruns");
    ASSERT_EQ(autoruns.size(), 2u);
    EXPECT_EQ(S(autoruns[0], "location"), "Startup");
    EXPECT_EQ(S(autoruns[0], "name"), "tool.exe");
    EXPECT_EQ(S(autoruns[1], "location"), "Run");
    EXPECT_EQ(S(autoruns[1], "name"), "Updater");
    EXPECT_EQ(S(autoruns[1], "command"), "\"C:\\Program Files\\Up\\up.exe\" /min");

    auto sec = p.Of("security_products");
    // The antivirus product comes first, then three rows from the Windows firewall lines, Home
    // first and Overall last. The empty anti-spyware and firewall-product sections give none. True
    // gives 1 and False 0.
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
    // MD5 digests are stored in lower case.
    EXPECT_EQ(S(files[0], "md5"), "0b654900cfa9077bfd78aaf12737b2de");
    EXPECT_EQ(S(files[1], "path"), "a, b\\c.txt");
    // An empty "Ver:" gives NULL.
    EXPECT_TRUE(Null(files[1], "version"));
    EXPECT_EQ(p.warnings, 1);  // the garbage row only
}

TEST(Parsers, FilesInfoAndRegistryExport)
{
    // A "===== name =====" heading sets the product for the lines below it. The path keeps its ",
    // ", an empty version is NULL, and "broken line" is the one warning.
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

    // Of the two keys only Molvane gives an installed program, and KB123 gives none. Doubled
    // backslashes in string data are undone and inner quotes kept, so the location ends in one
    // backslash. "not a value" is the one warning.
    Parsed u = ParseLines(ParseUninstall, {"Windows Registry Editor Version 5.00", "", "[HKEY_LOCAL_MACHINE\\U\\Molvane_is1]",
                                    "\"DisplayName\"=\"Molvane\"", "\"DisplayVersion\"=\"9.0\"",
                                    "\"InstallLocation\"=\"C:\\\\P\\\\Mol \"x\"\\\\\"", "\"EstimatedSize\"=dword:00000400",
                                    "", "[HKEY_LOCAL_MACHINE\\U\\KB123]", "\"ParentKeyName\"=\"x\"", "\"Size\"=dword:00000001",
                                    "not a value"});
    auto progs = u.Of("installed_programs");
    ASSERT_EQ(progs.size(), 1u);
    EXPECT_EQ(S(progs[0], "display_name"), "Molvane");
    EXPECT_EQ(S(progs[0], "display_version"), "9.0");
    EXPECT_EQ(S(progs[0], "install_location"), "C:\\P\\Mol \"x\"\\");
    EXPECT_EQ(u.warnings, 1);
}

TEST(Parsers, RunRecordSignaturesAndProcesses)
{
    // A run record in bracketed sections. [Machine] gives the Windows version, [Rights] the
    // elevation and user, and [Steps] one row per step line. The bound line and the left-out file
    // each give a run note.
    Parsed r = ParseLines(ParseRunInfo, {"Pelmo Helper run record", "", "[Tool]", "Version: 9.0.0.1", "[Time]",
                                  "Start: 2026-12-13 02:15:00 local, 2026-12-13 02:15:00 UTC", "[Machine]",
                                  "Windows: 10.0 build 19045", "[Rights]", "Elevated: no", "User: ann", "[Steps]",
                                  "GetOSInfoEx  Succ  96 ms", "EnumTasks  Except  8675 ms  access denied",
                                  "Side task: WriteSystemInfoFile  Succ  2027 ms",
                                  "Bound reached: Signatures.txt after 30.000 s", "[Files left out]",
                                  "C:\\x\\a.log  locked", "locked: 1", "[Archive]", "Entries: 71, this record the last"});
    // "10.0 build 19045" is stored as 10.0.19045.
    EXPECT_EQ(S(&r.archive, "windows"), "10.0.19045");
    EXPECT_EQ(S(&r.archive, "elevated"), "0");
    EXPECT_EQ(S(&r.archive, "user_name"), "ann");
    // The start day as days since 1970-01-01: 2026-12-13 is day 20800.
    EXPECT_EQ(S(&r.archive, "report_day"), "20800");
    auto steps = r.Of("steps");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(S(steps[1], "result"), "Except");
    EXPECT_EQ(S(steps[1], "ms"), "8675");
    EXPECT_EQ(S(steps[1], "error"), "access denied");
    EXPECT_EQ(S(steps[2], "name"), "Side task: WriteSystemInfoFile");
    auto notes = r.Of("run_notes");
    // The bound's note names the member, and the left-out file's note gives its reason. The
    // "locked: 1" count line gives no note.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(S(notes[0], "what"), "Signatures.txt");
    EXPECT_EQ(S(notes[1], "reason"), "locked");
    EXPECT_EQ(r.warnings, 0);

    // The title and field lines give no rows. Each row takes its source from the heading above,
    // digests go to lower case, empty fields are NULL, and the line with no tab is the one
    // warning.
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

    // The labels, not the commas, end each field, so the name, image and command line may hold
    // commas and the image runs up to ", command line". Unknown fields are NULL, and with no image
    // known the name stands in for it. A process that could not be opened still gives a row. The
    // tree after the blank line is not read as processes.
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
    // Each TaskName starts a task and the labels after it fill that task, however wide the padding
    // after the colon. The Folder and HostName lines before it start none, and the name's bytes
    // are kept as given.
    Parsed t = ParseLines(ParseTasks, {"", "Folder: \\", "HostName:      PC", "TaskName:      \\Pelmo T\xC3\xA2" "che",
                                "Next Run Time: N/A", "Status:        Ready", "", "TaskName: \\Two", "Status: Disabled"});
    auto tasks = t.Of("scheduled_tasks");
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(S(tasks[0], "name"), "\\Pelmo T\xC3\xA2" "che");
    EXPECT_EQ(S(tasks[0], "next_run"), "N/A");
    EXPECT_EQ(S(tasks[1], "status"), "Disabled");
}

TEST(Parsers, FilesInfoSectionsAsTheHelperWritesThem)
{
    struct Case {
        const char* product;
        std::string line;
        const char *path, *version, *size, *md5, *modified;  // path nullptr: the line is a warning
    };
    // Each case is one line under a product heading. Pelmo Gardex lines must end with "DT:" and
    // the file time, which is kept as written in either date order. A Gardex line without it, or a
    // Molvane line with it, is a warning. A locked file's empty digest is NULL, and upper-case
    // digests go to lower case.
    const Case cases[] = {
        {"Molvane", "C:\\P\\Molvane\\Engine.dll, 10.2.65535.1, 79102, 0b654900cfa9077bfd78aaf12737b2de",
         "C:\\P\\Molvane\\Engine.dll", "10.2.65535.1", "79102", "0b654900cfa9077bfd78aaf12737b2de", nullptr},
        // The anti-malware product's section ends each line with the file's time.
        {"Pelmo Gardex", "C:\\P\\Gardex\\gdx.dll, 3.1.0.7, 4096, F4435557030EE3DFD89A1C3DCC8049D4, DT:13/12/2026 02:14:48",
         "C:\\P\\Gardex\\gdx.dll", "3.1.0.7", "4096", "f4435557030ee3dfd89a1c3dcc8049d4", "13/12/2026 02:14:48"},
        {"Pelmo Gardex", "C:\\P\\Gardex\\a, b.txt, , 0, d41d8cd98f00b204e9800998ecf8427e, DT:12/13/2026 2:14:48 AM",
         "C:\\P\\Gardex\\a, b.txt", nullptr, "0", "d41d8cd98f00b204e9800998ecf8427e", "12/13/2026 2:14:48 AM"},
        {"Pelmo Gardex", "C:\\P\\Gardex\\x.dll, 1.0.0.0, 10, d41d8cd98f00b204e9800998ecf8427e", nullptr, nullptr, nullptr,
         nullptr, nullptr},
        // A file held locked during the run: no digest.
        {"Molvane", "C:\\P\\AutoUpdate.log, , 38, ", "C:\\P\\AutoUpdate.log", nullptr, "38", "", nullptr},
        // Another product's line never carries a time: a digest that is no digest is a warning.
        {"Molvane", "C:\\P\\x.dll, 1.0.0.0, 10, d41d8cd98f00b204e9800998ecf8427e, DT:1/1/2026", nullptr, nullptr, nullptr,
         nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Parsed p = ParseLines(ParseFilesInfo, {"", std::string("===== ") + c.product + " =====", "", c.line});
        auto rows = p.Of("product_files");
        if (!c.path) {
            EXPECT_EQ(rows.size(), 0u) << c.line;
            EXPECT_EQ(p.warnings, 1) << c.line;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << c.line;
        EXPECT_EQ(p.warnings, 0) << c.line;
        EXPECT_EQ(S(rows[0], "product"), c.product);
        EXPECT_EQ(S(rows[0], "path"), c.path);
        if (c.version) EXPECT_EQ(S(rows[0], "version"), c.version);
        else EXPECT_TRUE(Null(rows[0], "version"));
        EXPECT_EQ(S(rows[0], "size"), c.size);
        // An empty expected md5 stands for NULL.
        if (*c.md5) EXPECT_EQ(S(rows[0], "md5"), c.md5);
        else EXPECT_TRUE(Null(rows[0], "md5"));
        if (c.modified) EXPECT_EQ(S(rows[0], "modified"), c.modified);
        else EXPECT_TRUE(Null(rows[0], "modified"));
    }
}

TEST(Parsers, RegistryExportAsTheHelperWritesIt)
{
    // Names as stored, string data with only its backslashes doubled, line breaks kept.
    struct Case {
        std::vector<std::string> lines;  // after the header and "[HKEY_LOCAL_MACHINE\K]"
        std::vector<std::pair<std::string, std::string>> values;
        int64_t warnings;
    };
    // Parsed by ParseDnsInfo, each value becoming a network_interfaces row under its key. The name
    // may hold quotes and even "=, as odd"=name shows. Data that is not a quoted string is kept
    // whole, type prefix included, and a bare = gives an empty value.
    const Case cases[] = {
        {{"\"Display\"Name\"=\"x\""}, {{"Display\"Name", "x"}}, 0},
        {{"\"a\\b\"=\"C:\\\\P\\\\\""}, {{"a\\b", "C:\\P\\"}}, 0},
        {{"\"q\"=\"say \"hi\" now\""}, {{"q", "say \"hi\" now"}}, 0},
        {{"\"n\"=dword:0000000A", "\"h\"=hex:01,02", "\"e\"=", "\"r\"=pelmoreaderror"},
         {{"n", "dword:0000000A"}, {"h", "hex:01,02"}, {"e", ""}, {"r", "pelmoreaderror"}}, 0},
        {{"\"odd\"=name\"=\"v\""}, {{"odd\"=name", "v"}}, 0},
        // A string holding line breaks goes on over lines, a key's shape and an empty line included.
        {{"\"m\"=\"one", "", "[HKEY_LOCAL_MACHINE\\Fake]", "two\"", "\"next\"=\"n\""},
         {{"m", "one\n\n[HKEY_LOCAL_MACHINE\\Fake]\ntwo"}, {"next", "n"}}, 0},
        // A line break right after a quote: the first line looks closed.
        {{"\"m\"=\"say \"x\"", "more\""}, {{"m", "say \"x\"\nmore"}}, 0},
        {{"\"n\"=dword:00000001", "garbage"}, {{"n", "dword:00000001"}}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = {"Windows Registry Editor Version 5.00", "", "[HKEY_LOCAL_MACHINE\\K]"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        Parsed p = ParseLines(ParseDnsInfo, lines);
        auto rows = p.Of("network_interfaces");
        ASSERT_EQ(rows.size(), c.values.size()) << c.lines[0];
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(S(rows[i], "key"), "HKEY_LOCAL_MACHINE\\K");
            EXPECT_EQ(S(rows[i], "name"), c.values[i].first) << c.lines[0];
            EXPECT_EQ(S(rows[i], "value"), c.values[i].second) << c.lines[0];
        }
        EXPECT_EQ(p.warnings, c.warnings) << c.lines[0];
    }
}

TEST(Parsers, BrowserHelperObjects)
{
    struct Case {
        const char *line, *name, *path;  // nullptr: NULL
    };
    // Name and path are split at the comma before something that starts a path: a drive letter, a
    // %variable% or a \\server share. So a comma in the name or the path stays where it belongs,
    // and an empty side is NULL.
    const Case cases[] = {
        {"Helper, C:\\Program Files\\a, b\\bho.dll", "Helper", "C:\\Program Files\\a, b\\bho.dll"},
        {"Helper, Inc., C:\\P\\bho.dll", "Helper, Inc.", "C:\\P\\bho.dll"},
        {"Helper, %ProgramFiles%\\x, y\\bho.dll", "Helper", "%ProgramFiles%\\x, y\\bho.dll"},
        {"Helper, \\\\server\\share\\bho.dll", "Helper", "\\\\server\\share\\bho.dll"},
        {"Helper, ", "Helper", nullptr},
        {", C:\\bho.dll", nullptr, "C:\\bho.dll"},
    };
    for (const Case& c : cases) {
        Parsed p = ParseLines(ParseMainReport, {"Version:9.0.0.1", kStars, "", "===== BHOs =====", "", c.line});
        auto bho = p.Of("browser_helpers");
        ASSERT_EQ(bho.size(), 1u) << c.line;
        if (c.name) EXPECT_EQ(S(bho[0], "name"), c.name) << c.line;
        else EXPECT_TRUE(Null(bho[0], "name")) << c.line;
        if (c.path) EXPECT_EQ(S(bho[0], "path"), c.path) << c.line;
        else EXPECT_TRUE(Null(bho[0], "path")) << c.line;
    }
}

TEST(Parsers, SystemInfoLabelsAndContinuations)
{
    // The first line is the report's date. Each "Label: value" line gives a fact, with the label
    // taken up to the padding, so labels with a colon inside stay whole. Indented lines continue
    // the last label, one fact each.
    Parsed p = ParseLines(ParseSystemInfo,
                          {"05/04/2024 10:00:00", "", "===== System =====", "",
                           "Host Name:                 PELMO-PC",
                           "Available Physical Memory: 9,402 MB",
                           "Virtual Memory: Max Size:  4,000 MB",
                           "Virtual Memory: Available: 3,000 MB",
                           "Processor(s):              1 Processor(s) Installed.",
                           "                           [01]: Intel64 Family 6 Model 158",
                           "Hotfix(s):                 2 Hotfix(s) Installed.",
                           "                           [01]: KB5031988",
                           "                           [02]: KB5032189",
                           "Network Card(s):           1 NIC(s) Installed.",
                           "                           [01]: Intel(R) PRO/1000",
                           "                                 Connection Name: Ethernet"});
    std::vector<std::pair<std::string, std::string>> facts;
    for (const Row* r : p.Of("facts")) facts.push_back({S(r, "name"), S(r, "value")});
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Date", "05/04/2024 10:00:00"},
        {"Host Name", "PELMO-PC"},
        {"Available Physical Memory", "9,402 MB"},
        {"Virtual Memory: Max Size", "4,000 MB"},
        {"Virtual Memory: Available", "3,000 MB"},
        {"Processor(s)", "1 Processor(s) Installed."},
        {"Processor(s)", "[01]: Intel64 Family 6 Model 158"},
        {"Hotfix(s)", "2 Hotfix(s) Installed."},
        {"Hotfix(s)", "[01]: KB5031988"},
        {"Hotfix(s)", "[02]: KB5032189"},
        {"Network Card(s)", "1 NIC(s) Installed."},
        {"Network Card(s)", "[01]: Intel(R) PRO/1000"},
        {"Network Card(s)", "Connection Name: Ethernet"},
    };
    EXPECT_EQ(facts, expected);
    EXPECT_EQ(p.warnings, 0);
}

TEST(Parsers, ProcessFieldsTheReadmePromises)
{
    Parsed p = ParseLines(ParseProcesses,
                          {"pid 304, parent 0, session 1, x.exe, user VM\\root, integrity High, 32-bit, started 2026-12-13 "
                           "02:14:55, image C:\\x.exe, command line x",
                           "pid 56, parent 40, session 0, s.exe, user not known, integrity not known, bitness not known, "
                           "started not known, image not known, command line not readable (error 50)"});
    auto pr = p.Of("processes");
    ASSERT_EQ(pr.size(), 2u);
    // Integrity, bitness and start time each have their own column, and "not known" gives NULL.
    EXPECT_EQ(S(pr[0], "integrity_level"), "High");
    EXPECT_EQ(S(pr[0], "bits"), "32");
    EXPECT_EQ(S(pr[0], "started"), "2026-12-13 02:14:55");
    EXPECT_TRUE(Null(pr[1], "integrity_level"));
    EXPECT_TRUE(Null(pr[1], "bits"));
    EXPECT_TRUE(Null(pr[1], "started"));
}

namespace {

// Encodes ASCII lines as UTF-16 little-endian after its byte-order mark, each line ended by CR LF.
std::string Utf16(const std::vector<std::string>& lines)
{
    std::string out = "\xFF\xFE";
    for (const std::string& l : lines)
        for (char c : l + "\r\n") out += c, out += '\0';  // ASCII only
    return out;
}

// Wraps each name and byte string as a read member, keeping the given order, and parses them all
// into one archive.
ParsedArchive ParseTheseMembers(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::vector<ReadMember> read;
    for (const auto& [name, bytes] : members) {
        ReadMember m;
        m.info.name = name;
        m.bytes = bytes;
        read.push_back(m);
    }
    ParsedArchive out;
    ParseMembers(read, out);
    return out;
}

// Sums the count column of one member's parse_warnings rows.
int64_t WarningsOf(const ParsedArchive& a, const std::string& member)
{
    int64_t n = 0;
    for (const Row& r : a.rows)
        if (r.table->name == std::string("parse_warnings") && std::get<std::string>(r.Get("member")) == member)
            n += std::get<int64_t>(r.Get("count"));
    return n;
}

// A main report whose only date is regional and whose OS Type says 32bit, used with and without a
// run record.
const std::string kMain64 = Utf16({"Version:9.0.0.1", "Date:05/04/2024 10:00:00", std::string(81, '*'), "ComputerName:\tPC",
                                   "OS Type:\t32bit", ""});

}  // namespace

TEST(Parsers, TheRunRecordIsPreferredWhateverTheOrderOfMembers)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> members;
        const char *date, *bits, *build;  // nullptr: NULL
        int64_t mainWarnings;
    };
    // The run record gives the local start time, the build and the machine's bitness.
    const std::string run = Utf16({"Pelmo Helper run record", "[Tool]", "Version: 9.0.0.1", "Build: x86_64", "[Time]",
                                   "Start: 2024-04-05 10:00:00 local, 2024-04-05 09:00:00 UTC", "[Machine]",
                                   "64-bit Windows: yes"});
    const Case cases[] = {
        // The x86_64 build says "OS Type: 32bit" on 64-bit Windows; a UK date 05/04 is the 5th of April.
        {"run record after the main report", {{"Pelmo_Debug_Info.txt", kMain64}, {"RunInfo.txt", run}},
         "2024-04-05 10:00:00", "64", "x86_64", 0},
        {"run record first", {{"RunInfo.txt", run}, {"Pelmo_Debug_Info.txt", kMain64}}, "2024-04-05 10:00:00", "64",
         "x86_64", 0},
        // An older Helper: only the regional date, which could be either day.
        {"no run record", {{"Pelmo_Debug_Info.txt", kMain64}}, nullptr, "32", nullptr, 1},
    };
    // With a run record, the date, bits and build come from it even when the main report is parsed
    // first.
    for (const Case& c : cases) {
        ParsedArchive a = ParseTheseMembers(c.members);
        if (c.date) EXPECT_EQ(S(&a.archive, "report_date"), c.date) << c.name;
        else {
            EXPECT_TRUE(Null(&a.archive, "report_date")) << c.name;
            EXPECT_TRUE(Null(&a.archive, "report_day")) << c.name;
        }
        EXPECT_EQ(S(&a.archive, "bits"), c.bits) << c.name;
        if (c.build) EXPECT_EQ(S(&a.archive, "build"), c.build) << c.name;
        else EXPECT_TRUE(Null(&a.archive, "build")) << c.name;
        EXPECT_EQ(WarningsOf(a, "Pelmo_Debug_Info.txt"), c.mainWarnings) << c.name;
        // The main report's own date line is kept as written in a Date fact in every case.
        bool dateKept = false;
        for (const Row& r : a.rows)
            if (r.table->name == std::string("facts") && ValueText(r.Get("name")) == "Date")
                dateKept = ValueText(r.Get("value")) == "05/04/2024 10:00:00";
        EXPECT_TRUE(dateKept) << c.name;
    }
}

TEST(Parsers, TasksInTheMachinesCodePage)
{
    // "タスク名" and "状態" in Shift-JIS (code page 932); the English labels the same.
    const std::string sjisTaskName = "\x83\x5E\x83\x58\x83\x4E\x96\xBC";
    struct Case {
        const char* name;
        const char* codePages;
        std::string task;
        const char* expectName;  // nullptr: no task read
        int64_t warnings;
    };
    // task.txt holds raw bytes in the code page named by the run record, which is listed after it.
    // Labels are read in English only, so with Japanese labels no task is read and the line is a
    // warning.
    const Case cases[] = {
        {"English labels, Japanese name", "ANSI 932, OEM 932",
         "TaskName:      \\" + sjisTaskName + "\r\nStatus:        Ready\r\n", "\\\xE3\x82\xBF\xE3\x82\xB9\xE3\x82\xAF\xE5\x90\x8D", 0},
        {"Japanese labels", "ANSI 932, OEM 932", sjisTaskName + ": \\T\r\n", nullptr, 1},
        {"Windows-1252", "ANSI 1252, OEM 850", "TaskName: \\T\xE2" "che\r\n", "\\T\xC3\xA2" "che", 0},
    };
    for (const Case& c : cases) {
        const std::string run = Utf16({"Pelmo Helper run record", "[Tool]", "Version: 9.0.0.1", "[Machine]",
                                       std::string("Code pages: ") + c.codePages});
        ParsedArchive a = ParseTheseMembers({{"task.txt", c.task}, {"RunInfo.txt", run}});
        std::vector<std::string> names;
        for (const Row& r : a.rows)
            if (r.table->name == std::string("scheduled_tasks")) names.push_back(ValueText(r.Get("name")));
        if (c.expectName) EXPECT_EQ(names, std::vector<std::string>{c.expectName}) << c.name;
        else EXPECT_TRUE(names.empty()) << c.name;
        EXPECT_EQ(WarningsOf(a, "task.txt"), c.warnings) << c.name;
    }
}

TEST(Parsers, AnOlderHelpersUninstallListOnA64BitMachineIsFlagged)
{
    // The native uninstall list alone, then the same list followed by the Wow6432Node key.
    const std::string native = Utf16({"Windows Registry Editor Version 5.00", "",
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\A]",
                                      "\"DisplayName\"=\"A\""});
    const std::string both = Utf16({"Windows Registry Editor Version 5.00", "",
                                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\A]",
                                    "\"DisplayName\"=\"A\"", "",
                                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall]"});
    const std::string run64 = Utf16({"Pelmo Helper run record", "[Machine]", "64-bit Windows: yes"});
    const std::string run32 = Utf16({"Pelmo Helper run record", "[Machine]", "64-bit Windows: no"});
    // On 64-bit Windows a list with no Wow6432Node key is flagged once. With that key, or on
    // 32-bit Windows, it is not flagged.
    EXPECT_EQ(WarningsOf(ParseTheseMembers({{"uninstall.txt", native}, {"RunInfo.txt", run64}}), "uninstall.txt"), 1);
    EXPECT_EQ(WarningsOf(ParseTheseMembers({{"uninstall.txt", both}, {"RunInfo.txt", run64}}), "uninstall.txt"), 0);
    EXPECT_EQ(WarningsOf(ParseTheseMembers({{"uninstall.txt", native}, {"RunInfo.txt", run32}}), "uninstall.txt"), 0);
}

TEST(Parsers, BoundsTakeAMemberInPart)
{
    // Two header lines, then 5000 lines that each read as a fact.
    std::vector<std::string> lines = {"Pelmo Helper run record", "[Machine]"};
    for (int i = 0; i < 5000; ++i) lines.push_back("a: b");
    ParseBounds bounds;
    bounds.maxLinesPerMember = 1000;
    std::vector<ReadMember> read(1);
    read[0].info.name = "RunInfo.txt";
    read[0].bytes = Utf16(lines);
    ParsedArchive a;
    ParseMembers(read, a, bounds);
    size_t facts = 0;
    for (const Row& r : a.rows) facts += r.table->name == std::string("facts");
    // A bound of 1000 lines, less the two header lines, leaves 998 facts, and the member is
    // reported as taken in part.
    EXPECT_EQ(facts, 998u);
    ASSERT_EQ(a.problems.size(), 1u);
    EXPECT_NE(a.problems[0].error.find("taken in part"), std::string::npos) << a.problems[0].error;

    // Reset to defaults so that only the row bound applies: ten facts, then one problem naming the
    // bound.
    bounds = {};
    bounds.maxRowsPerMember = 10;
    ParsedArchive b;
    ParseMembers(read, b, bounds);
    facts = 0;
    for (const Row& r : b.rows) facts += r.table->name == std::string("facts");
    EXPECT_EQ(facts, 10u);
    ASSERT_EQ(b.problems.size(), 1u);
    EXPECT_NE(b.problems[0].error.find("10 rows"), std::string::npos) << b.problems[0].error;
}
