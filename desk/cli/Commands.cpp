#include "cli/Commands.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "analysis/Diff.h"
#include "analysis/Ingest.h"
#include "analysis/Rules.h"
#include "cli/Output.h"
#include "store/Schema.h"
#include "store/Store.h"

namespace desk {

namespace fs = std::filesystem;

namespace {

constexpr int kOk = 0, kRefused = 1, kUsage = 2;

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string db;
    bool json = false, csv = false;
    unsigned jobs = 0;
    std::vector<std::string> paths;
    std::vector<std::string> rules;
    std::string query;
};

// --db, else $PELMO_DESK_DB, else pelmo-desk.db here; "" when none was chosen.
std::string ChosenDb(const Options& o)
{
    if (!o.db.empty()) return o.db;
    if (const char* env = std::getenv("PELMO_DESK_DB"); env && *env) return env;
    return "";
}

std::unique_ptr<Connection> OpenDb(const std::string& target, OpenMode mode)
{
    auto c = OpenDatabase(target, mode);
    PrepareSchema(*c);
    return c;
}

std::vector<std::string> RuleFolders(const Options& o)
{
    std::vector<std::string> out;
    if (std::string f = InstalledFolder("rules"); !f.empty()) out.push_back(f);
    out.insert(out.end(), o.rules.begin(), o.rules.end());
    return out;
}

void PrintRefusal(const IngestOutcome& o, std::ostream& out = std::cout)
{
    if (o.kind == IngestOutcome::Refused) out << o.path << ": refused: " << o.reason << "\n";
    else if (o.kind == IngestOutcome::Partial) out << o.path << ": ingested in part: " << o.reason << "\n";
}

// An ARCHIVE file is ingested first; an ID must name a stored archive.
std::vector<int64_t> Resolve(Connection& c, const std::vector<std::string>& args, bool& refused)
{
    std::vector<int64_t> ids;
    for (const std::string& a : args) {
        std::error_code ec;
        if (fs::is_regular_file(a, ec)) {
            IngestSummary s = Ingest(c, {a}, 1);
            const IngestOutcome& o = s.outcomes[0];
            // Standard output is kept for the findings (and their JSON).
            PrintRefusal(o, std::cerr);
            if (o.kind == IngestOutcome::Refused || o.kind == IngestOutcome::Partial) refused = true;
            if (o.kind != IngestOutcome::Refused) ids.push_back(o.id);
            continue;
        }
        if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) {
            Statement s(c, "SELECT id FROM archives WHERE id = ?");
            s.Bind(1, int64_t(std::stoll(a)));
            if (!s.Step()) throw UsageError("no archive with id " + a + " in the database");
            ids.push_back(s.Int(0));
            continue;
        }
        throw UsageError("neither an archive file nor an archive id: " + a);
    }
    return ids;
}

void ShowProgress(size_t done, size_t total, std::chrono::steady_clock::time_point start)
{
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "\r%zu of %zu archives, %.1f archives/s   ", done, total, s > 0 ? double(done) / s : 0.0);
    if (done == total) std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

int CmdIngest(const Options& o)
{
    std::string path = ChosenDb(o);
    if (path.empty()) path = "pelmo-desk.db";
    std::vector<std::string> archives;
    try {
        archives = ArchivePaths(o.paths);
    } catch (const std::exception& e) {
        throw UsageError(e.what());
    }
    auto c = OpenDb(path, OpenMode::ReadWrite);
    const unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    const auto start = std::chrono::steady_clock::now();
    const bool tty = isatty(STDERR_FILENO);
    IngestSummary s = Ingest(*c, archives, jobs, [&](size_t d, size_t t) {
        if (tty) ShowProgress(d, t, start);
    });
    for (const IngestOutcome& out : s.outcomes) PrintRefusal(out);
    std::cout << s.ingested << " ingested, " << s.known << " already known, " << s.refused << " refused";
    if (s.partial) std::cout << " (" << s.partial << " of the ingested in part)";
    std::cout << "\n";
    return s.refused || s.partial ? kRefused : kOk;
}

std::unique_ptr<Connection> DbForCheck(const Options& o)
{
    const std::string path = ChosenDb(o);
    // Without a database, one archive is checked in a throw-away one in memory.
    return path.empty() ? OpenDb("", OpenMode::Memory) : OpenDb(path, OpenMode::ReadWrite);
}

int CmdCheck(const Options& o)
{
    auto c = DbForCheck(o);
    bool refused = false;
    const std::vector<int64_t> ids = Resolve(*c, o.paths, refused);
    const CheckResult r = RunRules(*c, LoadRules(RuleFolders(o)), ids);
    for (const RuleFailure& f : r.failures) std::cerr << "rule " << f.rule << " failed: " << f.error << "\n";
    if (o.json) {
        ResultSet rs{{"archive_id", "rule", "severity", "title", "detail", "advice"}, {}};
        for (const Finding& f : r.findings) rs.rows.push_back({f.archiveId, f.rule, f.severity, f.title, f.detail, f.advice});
        Print(std::cout, rs, Format::Json);
    } else {
        size_t counts[4] = {};
        for (const Finding& f : r.findings) {
            ++counts[SeverityRank(f.severity)];
            std::string sev = f.severity;
            for (char& ch : sev) ch = char(std::toupper(uint8_t(ch)));
            std::cout << sev << "  " << f.title << "  [" << f.rule << ", archive " << f.archiveId << "]\n";
            std::cout << "    " << f.detail << "\n    advice: " << f.advice << "\n";
        }
        std::cout << r.findings.size() << " findings: " << counts[0] << " critical, " << counts[1] << " warning, "
                  << counts[2] << " info";
        if (!r.failures.empty()) std::cout << "; " << r.failures.size() << " rules failed to run";
        std::cout << "\n";
    }
    return refused || !r.failures.empty() ? kRefused : kOk;
}

int CmdDiff(const Options& o)
{
    if (o.paths.size() != 2) throw UsageError("diff takes two archives or ids: A B");
    auto c = DbForCheck(o);
    bool refused = false;
    const std::vector<int64_t> ids = Resolve(*c, o.paths, refused);
    if (ids.size() != 2) return kRefused;
    // Findings take part in the diff: make sure both archives have theirs.
    const CheckResult r = RunRules(*c, LoadRules(RuleFolders(o)), ids);
    for (const RuleFailure& f : r.failures) std::cerr << "rule " << f.rule << " failed: " << f.error << "\n";
    const std::vector<Change> changes = DiffArchives(*c, ids[0], ids[1], r.ruleSet);
    ResultSet rs{{"section", "change", "key", "before", "after"}, {}};
    for (const Change& ch : changes) rs.rows.push_back({ch.section, ch.change, ch.key, ch.before, ch.after});
    if (o.json) {
        Print(std::cout, rs, Format::Json);
    } else {
        std::cout << "From archive " << ids[0] << " to archive " << ids[1] << ": " << changes.size() << " changes\n";
        std::string section;
        for (const Change& ch : changes) {
            if (ch.section != section) {
                section = ch.section;
                std::cout << "\n== " << section << "\n";
            }
            if (ch.change == "added") std::cout << "  + " << ch.key << ": " << ch.after << "\n";
            else if (ch.change == "removed") std::cout << "  - " << ch.key << ": " << ch.before << "\n";
            else std::cout << "  ~ " << ch.key << ": " << ch.before << "  ->  " << ch.after << "\n";
        }
    }
    return refused ? kRefused : kOk;
}

int CmdSql(const Options& o)
{
    std::string path = ChosenDb(o);
    if (path.empty()) path = "pelmo-desk.db";
    std::error_code ec;
    if (!IsPostgresTarget(path) && !fs::exists(path, ec)) throw DbError("no database at " + path);
    auto c = OpenDb(path, OpenMode::ReadOnly);
    // A read-only transaction (on PostgreSQL as the database's SELECT-only role)
    // refuses whatever the query would change.
    Transaction readOnly(*c, TxKind::ReadOnly);
    ResultSet rs;
    {
        std::optional<Statement> s;
        try {
            s.emplace(*c, o.query);
            for (int i = 0; i < s->ColumnCount(); ++i) rs.columns.push_back(s->ColumnName(i));
            while (s->Step()) {
                auto& row = rs.rows.emplace_back();
                for (int i = 0; i < s->ColumnCount(); ++i) row.push_back(s->Column(i));
            }
        } catch (const DbError& e) {
            throw UsageError(std::string("sql runs one read-only query: ") + e.what());
        }
    }
    readOnly.Commit();
    Print(std::cout, rs, o.json ? Format::Json : o.csv ? Format::Csv : Format::Table);
    return kOk;
}

void AddDb(CLI::App* cmd, Options& o)
{
    cmd->add_option("--db", o.db,
                    "an SQLite database file, or a postgresql:// URI (else $PELMO_DESK_DB, else pelmo-desk.db here)");
}

}  // namespace

int RunCli(int argc, char** argv)
{
    Options o;
    CLI::App app{"pelmo-desk: reads Pelmo report archives into one database (an SQLite file or PostgreSQL), "
                 "runs rules over them "
                 "and compares two runs of one machine.",
                 "pelmo-desk"};
    app.require_subcommand(1);
    app.footer("Exit codes: 0 success, 1 an archive was refused or a rule failed, 2 usage error or unusable database.\n"
               "Run 'pelmo-desk COMMAND --help' for each command's examples.\n"
               "The web view: pelmo-desk serve, user and token (each with --help).");

    auto* ingest = app.add_subcommand("ingest", "Store archives (files, or folders searched for *.zip) in the database");
    AddDb(ingest, o);
    ingest->add_option("--jobs", o.jobs, "parsing threads (default: all cores)")->check(CLI::Range(1u, 256u));
    ingest->add_option("PATH", o.paths, "archive files or folders")->required();
    ingest->footer("Examples:\n  pelmo-desk ingest --db tickets.db ~/tickets/\n"
                   "  pelmo-desk ingest --jobs 2 Pelmo_Debug_Info.zip\n"
                   "Each archive is one transaction, keyed by its SHA-256; ingesting it again is a no-op.\n"
                   "Exit code 0 when nothing was refused, 1 when something was, 2 on a usage or database error.");

    auto* check = app.add_subcommand("check", "Run the rules over archives and print the findings, most severe first");
    AddDb(check, o);
    check->add_option("--rules", o.rules, "a folder of additional rules (*.sql); may be repeated");
    check->add_flag("--json", o.json, "print the findings as a JSON array");
    check->add_option("ARCHIVE|ID", o.paths, "archive files (ingested first) or archive ids")->required();
    check->footer("Examples:\n  pelmo-desk check Pelmo_Debug_Info.zip          (a throw-away database in memory)\n"
                  "  pelmo-desk check --db tickets.db 12 13\n"
                  "  pelmo-desk check --rules ~/our-rules --json Pelmo_Debug_Info.zip");

    auto* diff = app.add_subcommand("diff", "What changed from archive A to archive B of one machine");
    AddDb(diff, o);
    diff->add_option("--rules", o.rules, "a folder of additional rules (*.sql) for the findings section");
    diff->add_flag("--json", o.json, "print one JSON object per change, with its section");
    diff->add_option("A B", o.paths, "two archive files (ingested first when new) or ids")->required()->expected(2);
    diff->footer("Examples:\n  pelmo-desk diff last-week.zip today.zip\n  pelmo-desk diff --db tickets.db 12 15 --json");

    auto* sql = app.add_subcommand("sql", "Run one read-only query (the database is opened read-only)");
    AddDb(sql, o);
    auto* json = sql->add_flag("--json", o.json, "print a JSON array of objects");
    sql->add_flag("--csv", o.csv, "print CSV")->excludes(json);
    sql->add_option("QUERY", o.query, "the query")->required();
    sql->footer("Examples:\n"
                "  pelmo-desk sql \"SELECT machine, report_date, windows FROM archives\"\n"
                "  pelmo-desk sql --json \"SELECT a.machine, s.path FROM signatures s JOIN archives a ON a.id = s.archive_id "
                "WHERE s.sha256 = 'e3b0...'\"\n"
                "Tables: " + [] {
                    std::string t;
                    for (const Table& x : AllTables()) t += (t.empty() ? "" : ", ") + std::string(x.name);
                    return t;
                }());

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsage;
    }
    try {
        if (ingest->parsed()) return CmdIngest(o);
        if (check->parsed()) return CmdCheck(o);
        if (diff->parsed()) return CmdDiff(o);
        if (sql->parsed()) return CmdSql(o);
    } catch (const UsageError& e) {
        std::cerr << "pelmo-desk: " << e.what() << "\n";
        return kUsage;
    } catch (const DbError& e) {
        std::cerr << "pelmo-desk: database: " << e.what() << "\n";
        return kUsage;
    } catch (const std::exception& e) {
        std::cerr << "pelmo-desk: " << e.what() << "\n";
        return kUsage;
    }
    return kUsage;
}

}  // namespace desk
