/*
 * Parses the command line into one Options record and runs the chosen subcommand: ingest, list,
 * check, diff, sql or reparse. Each command opens its database through OpenDb, which also prepares
 * the schema, and leaves the work to Ingest, RunRules, DiffArchives and the store, printing plain
 * text or rows through a result writer. Resolve lets check and diff take archive files, which are
 * ingested first, alongside stored ids. Failures come back as exceptions that RunCli turns into
 * exit code 2; commands themselves return 0, 1 when an archive was refused or a rule failed, or 3
 * for --fail-on.
 */
#include "cli/Commands.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "analysis/Catalog.h"
#include "analysis/Diff.h"
#include "analysis/Ingest.h"
#include "analysis/Rules.h"
#include "cli/Output.h"
#include "parse/ArchiveParser.h"
#include "parse/Text.h"
#include "store/Schema.h"
#include "store/Store.h"

namespace desk {

namespace fs = std::filesystem;

namespace {

// RunCli's footer states these same numbers to users, so both must change together.
constexpr int kOk = 0, kRefused = 1, kUsage = 2, kFailOn = 3;
constexpr const char* kVersion = "1.1.0";

// Thrown for mistakes in how the program was called; RunCli prints the message and returns kUsage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One record serves all subcommands: each binds only the options it registers, and the rest keep
// their defaults.
struct Options {
    std::string db;
    bool json = false, csv = false, noFormulaGuard = false;
    unsigned jobs = 0;
    bool retryRefused = false;
    std::vector<std::string> paths;
    std::vector<std::string> rules;
    std::string query;
    // Selections of stored archives (list, check).
    bool all = false;
    ArchiveFilter filter;
    // Filters of findings (check).
    std::string severity, failOn;
    std::vector<std::string> ruleIds;
};

// --db, else $PELMO_DESK_DB; "" when neither was given.
std::string ChosenDb(const Options& o)
{
    if (!o.db.empty()) return o.db;
    // An empty variable counts as unset.
    if (const char* env = std::getenv("PELMO_DESK_DB"); env && *env) return env;
    return "";
}

// The chosen database, else pelmo-desk.db here.
std::string DbOrDefault(const Options& o)
{
    const std::string target = ChosenDb(o);
    return target.empty() ? "pelmo-desk.db" : target;
}

std::unique_ptr<Connection> OpenDb(const std::string& target, OpenMode mode)
{
    auto c = OpenDatabase(target, mode);
    PrepareSchema(*c);
    return c;
}

// A database that must be there already (list, sql, reparse).
std::unique_ptr<Connection> OpenExisting(const Options& o, OpenMode mode)
{
    const std::string target = DbOrDefault(o);
    std::error_code ec;
    // A PostgreSQL target is no file, so only a file target is checked; a mistyped path is
    // reported instead of being opened.
    if (!IsPostgresTarget(target) && !fs::exists(target, ec)) throw DbError("no database at " + target);
    return OpenDb(target, mode);
}

std::vector<std::string> RuleFolders(const Options& o)
{
    std::vector<std::string> out;
    // Installed rules come first and --rules folders after, so in LoadRules a user's rule replaces
    // an installed one of the same id.
    if (std::string f = InstalledFolder("rules"); !f.empty()) out.push_back(f);
    out.insert(out.end(), o.rules.begin(), o.rules.end());
    return out;
}

// Prints only refusals, partial ingests and earlier refusals; Ingested and Known outcomes print
// nothing.
void PrintRefusal(const IngestOutcome& o, std::ostream& out = std::cout)
{
    if (o.kind == IngestOutcome::Refused) out << Visible(o.path) << ": refused: " << Visible(o.reason) << "\n";
    else if (o.kind == IngestOutcome::Partial) out << Visible(o.path) << ": ingested in part: " << Visible(o.reason) << "\n";
    else if (o.kind == IngestOutcome::AlreadyRefused)
        out << Visible(o.path) << ": already refused: " << Visible(o.reason) << " (--retry-refused reads it again)\n";
}

// Digits only: "12" is an id, while "-1", "12a" and the empty string are not.
bool IsNumber(const std::string& a) { return !a.empty() && a.find_first_not_of("0123456789") == std::string::npos; }

// An ARCHIVE file is ingested first; an ID must name a stored archive.
std::vector<int64_t> Resolve(Connection& c, const std::vector<std::string>& args, bool& refused)
{
    std::vector<int64_t> ids;
    for (const std::string& a : args) {
        std::error_code ec;
        // The file test comes before the digits test, so an existing file named "12" is ingested
        // rather than looked up as id 12.
        if (fs::is_regular_file(a, ec)) {
            // One archive on one worker, with no progress callback and no retry of earlier
            // refusals.
            IngestSummary s = Ingest(c, {a}, 1);
            const IngestOutcome& o = s.outcomes[0];
            // Standard output is kept for the findings (and their JSON).
            PrintRefusal(o, std::cerr);
            // A partial ingest marks the run as refused for the exit code yet still yields its id;
            // refused archives yield none, so ids can be shorter than args.
            if (o.kind == IngestOutcome::Refused || o.kind == IngestOutcome::Partial ||
                o.kind == IngestOutcome::AlreadyRefused)
                refused = true;
            if (o.kind != IngestOutcome::Refused && o.kind != IngestOutcome::AlreadyRefused) ids.push_back(o.id);
            continue;
        }
        if (IsNumber(a)) {
            Statement s(c, "SELECT id FROM archives WHERE id = ?");
            // A digit string too long for int64_t makes std::stoll throw std::out_of_range, which
            // RunCli reports with exit code 2.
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
    // A newline after the last archive leaves the final count on screen.
    if (done == total) std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

int CmdIngest(const Options& o)
{
    std::vector<std::string> archives;
    try {
        // A path that does not exist is reported as a usage error rather than a failure of the
        // run.
        archives = ArchivePaths(o.paths);
    } catch (const std::exception& e) {
        throw UsageError(e.what());
    }
    // ingest opens the chosen database read-write, unlike list, sql and reparse, which require it
    // to exist already.
    auto c = OpenDb(DbOrDefault(o), OpenMode::ReadWrite);
    // --jobs left at 0 means one thread per core; hardware_concurrency may report 0, hence the
    // floor of 1.
    const unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    const auto start = std::chrono::steady_clock::now();
    // Progress is drawn only when standard error is a terminal, so logs and pipes get no
    // carriage-return lines.
    const bool tty = isatty(STDERR_FILENO);
    IngestSummary s = Ingest(
        *c, archives, jobs,
        [&](size_t d, size_t t) {
            if (tty) ShowProgress(d, t, start);
        },
        o.retryRefused);
    for (const IngestOutcome& out : s.outcomes) PrintRefusal(out);
    std::cout << s.ingested << " ingested, " << s.known << " already known, " << s.refused << " refused";
    if (s.alreadyRefused) std::cout << ", " << s.alreadyRefused << " already refused";
    if (s.partial) std::cout << " (" << s.partial << " of the ingested in part)";
    std::cout << "\n";
    // Exit 1 comes only from archives refused in this run or taken in part; archives already
    // refused before do not change it.
    return s.refused || s.partial ? kRefused : kOk;
}

bool SelectsStored(const Options& o)
{
    // --all, or any of --machine, --since and --case, selects stored archives.
    return o.all || !o.filter.machine.empty() || !o.filter.since.empty() || !o.filter.caseName.empty();
}

// In memory only when neither --db nor $PELMO_DESK_DB is set and only archive
// files are named; otherwise the chosen database, else pelmo-desk.db here.
std::unique_ptr<Connection> DbForCheck(const Options& o)
{
    const std::string path = ChosenDb(o);
    if (!path.empty()) return OpenDb(path, OpenMode::ReadWrite);
    // A selection of stored archives needs a real database, and so does any argument that is not a
    // regular file, such as an id.
    bool onlyFiles = !SelectsStored(o);
    for (const std::string& p : o.paths) {
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) onlyFiles = false;
    }
    return onlyFiles ? OpenDb("", OpenMode::Memory) : OpenDb(DbOrDefault(o), OpenMode::ReadWrite);
}

void CheckSeverity(const std::string& s, const char* option)
{
    // Empty means no limit; any word other than the three ranks 3 and is refused.
    if (!s.empty() && SeverityRank(s) > 2)
        throw UsageError(std::string(option) + " takes critical, warning or info, not " + s);
}

int CmdCheck(const Options& o)
{
    CheckSeverity(o.severity, "--severity");
    CheckSeverity(o.failOn, "--fail-on");
    if (o.paths.empty() && !SelectsStored(o))
        throw UsageError("check needs archives or ids, or a selection: --all, --machine, --since or --case");
    auto c = DbForCheck(o);
    bool refused = false;
    // Named files and ids come first in the order given; selected archives are appended only when
    // not already named.
    std::vector<int64_t> ids = Resolve(*c, o.paths, refused);
    if (SelectsStored(o)) {
        std::vector<int64_t> more;
        try {
            more = SelectArchives(*c, o.filter);
        } catch (const std::invalid_argument& e) {
            throw UsageError(e.what());
        }
        for (int64_t id : more)
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    // Rules run, and their findings are stored, before --severity and --rule narrow what is shown,
    // so the stored findings stay whole.
    const CheckResult r = RunRules(*c, LoadRules(RuleFolders(o)), ids);
    for (const RuleFailure& f : r.failures) std::cerr << "rule " << Visible(f.rule) << " failed: " << Visible(f.error) << "\n";
    const std::vector<Finding> shown = FilterFindings(r.findings, o.severity, o.ruleIds);
    // The machine and the report's date beside each finding.
    std::map<int64_t, ArchiveLabel> about;
    // Each archive's label is looked up once, not once per finding.
    for (int64_t id : ids) about[id] = LabelOf(*c, id);
    if (o.json) {
        auto w = MakeResultWriter(std::cout, {"archive_id", "machine", "report_date", "rule", "severity", "title", "detail", "advice"},
                               Format::Json);
        for (const Finding& f : shown)
            w->Row({f.archiveId, about[f.archiveId].machine, about[f.archiveId].reportDate, f.rule, f.severity, f.title,
                    f.detail, f.advice});
        w->End();
    } else {
        size_t counts[4] = {};
        for (const Finding& f : shown) {
            // Rules whose severity ranks above 2 never load, so every finding ranks 0 to 2 and
            // stays within the four counters.
            ++counts[SeverityRank(f.severity)];
            std::string sev = f.severity;
            for (char& ch : sev) ch = char(std::toupper(uint8_t(ch)));
            const ArchiveLabel& label = about[f.archiveId];
            // An empty machine or date text is printed as not known.
            const std::string machine = ValueText(label.machine), date = ValueText(label.reportDate);
            std::cout << sev << "  " << Visible(f.title) << "  [" << Visible(f.rule) << ", archive " << f.archiveId
                      << ", " << Visible(machine.empty() ? "machine not known" : machine) << ", "
                      << (date.empty() ? "date not known" : Visible(date)) << "]\n";
            std::cout << "    " << Visible(f.detail) << "\n    advice: " << Visible(f.advice) << "\n";
        }
        std::cout << shown.size() << " findings: " << counts[0] << " critical, " << counts[1] << " warning, " << counts[2]
                  << " info";
        if (!r.failures.empty()) std::cout << "; " << r.failures.size() << " rules failed to run";
        std::cout << "\n";
    }
    // A refusal or a failed rule takes precedence over --fail-on: exit 1 wins over 3.
    if (refused || !r.failures.empty()) return kRefused;
    // --fail-on looks only at the findings shown, so --severity and --rule narrow it as well.
    if (!o.failOn.empty() && AnyAtLeast(shown, o.failOn)) return kFailOn;
    return kOk;
}

int CmdList(const Options& o)
{
    auto c = OpenExisting(o, OpenMode::ReadOnly);
    std::vector<ArchiveSummary> list;
    try {
        // The digest of the same rule folders check uses picks which stored findings are counted;
        // a missing --rules folder loads as a rule with an error and so changes the digest too.
        list = ListArchives(*c, o.filter, RuleSetOf(LoadRules(RuleFolders(o))));
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    auto w = MakeResultWriter(std::cout,
                           {"id", "machine", "report_date", "tool_version", "build", "complete", "critical", "warning",
                            "info", "file"},
                           o.json ? Format::Json : Format::Table);
    for (const ArchiveSummary& a : list)
        w->Row({a.id, a.machine, a.reportDate, a.toolVersion, a.build, int64_t(a.complete ? 1 : 0), a.critical, a.warning,
                a.info, a.file});
    w->End();
    return kOk;
}

int CmdDiff(const Options& o)
{
    if (o.paths.empty() || o.paths.size() > 2) throw UsageError("diff takes two archives or ids (A B), or a machine name");
    auto c = DbForCheck(o);
    bool refused = false;
    std::vector<int64_t> ids;
    std::error_code ec;
    if (o.paths.size() == 1) {
        const std::string& m = o.paths[0];
        // A lone argument must be a machine name; a file or an id alone would be half a pair.
        if (fs::is_regular_file(m, ec) || IsNumber(m))
            throw UsageError("diff takes two archives or ids (A B), or a machine name alone");
        ids = LatestOfMachine(*c, m, 2);
        if (ids.size() < 2)
            throw UsageError("machine " + m + " has " + std::to_string(ids.size()) + " archive(s) in the database; diff needs two");
        std::swap(ids[0], ids[1]);  // from the older to the newer
    } else {
        ids = Resolve(*c, o.paths, refused);
    }
    // A named file that was refused yields no id and leaves fewer than two, ending with exit 1
    // after Resolve has printed why.
    if (ids.size() != 2) return kRefused;
    // Findings take part in the diff: make sure both archives have theirs.
    const CheckResult r = RunRules(*c, LoadRules(RuleFolders(o)), ids);
    // Rule failures are reported but do not stop the diff.
    for (const RuleFailure& f : r.failures) std::cerr << "rule " << Visible(f.rule) << " failed: " << Visible(f.error) << "\n";
    const std::string ma = MachineOf(*c, ids[0]), mb = MachineOf(*c, ids[1]);
    std::string warning;
    // Names are compared ignoring letter case, so "PC-1" and "pc-1" count as one machine, and two
    // unknown (empty) names count as the same.
    if (Lower(ma) != Lower(mb))
        warning = "warning: two different machines: archive " + std::to_string(ids[0]) + " is of " +
                  (ma.empty() ? "an unknown machine" : ma) + ", archive " + std::to_string(ids[1]) + " of " +
                  (mb.empty() ? "an unknown machine" : mb);
    // Passing the rule set just run makes the findings section compare findings of the same rules
    // for both archives.
    const std::vector<Change> changes = DiffArchives(*c, ids[0], ids[1], r.ruleSet);
    if (o.json) {
        // With --json the warning goes to standard error so that standard output stays a valid
        // JSON document.
        if (!warning.empty()) std::cerr << Visible(warning) << "\n";
        auto w = MakeResultWriter(std::cout, {"section", "change", "key", "before", "after"}, Format::Json);
        for (const Change& ch : changes) w->Row({ch.section, ch.change, ch.key, ch.before, ch.after});
        w->End();
    } else {
        if (!warning.empty()) std::cout << Visible(warning) << "\n";
        std::cout << "From archive " << ids[0] << " to archive " << ids[1] << ": " << changes.size() << " changes\n";
        std::string section;
        for (const Change& ch : changes) {
            // A header is printed each time the section changes, so the changes of one section
            // must come together to share one header.
            if (ch.section != section) {
                section = ch.section;
                std::cout << "\n== " << Visible(section) << "\n";
            }
            if (ch.change == "added") std::cout << "  + " << Visible(ch.key) << ": " << Visible(ch.after) << "\n";
            else if (ch.change == "removed") std::cout << "  - " << Visible(ch.key) << ": " << Visible(ch.before) << "\n";
            else std::cout << "  ~ " << Visible(ch.key) << ": " << Visible(ch.before) << "  ->  " << Visible(ch.after) << "\n";
        }
    }
    // A partially ingested file still yields a diff but exits with 1.
    return refused ? kRefused : kOk;
}

int CmdSql(const Options& o)
{
    auto c = OpenExisting(o, OpenMode::ReadOnly);
    // A read-only transaction (on PostgreSQL as the database's SELECT-only role)
    // refuses whatever the query would change.
    Transaction readOnly(*c, TxKind::ReadOnly);
    {
        std::optional<Statement> s;
        try {
            // A query that fails to prepare is reported as a usage error with the database's
            // message.
            s.emplace(*c, o.query);
        } catch (const DbError& e) {
            throw UsageError(std::string("sql runs one read-only query: ") + e.what());
        }
        std::vector<std::string> columns;
        // Column names are read from the prepared statement before any row is stepped, so the
        // writer has them even when no row comes.
        for (int i = 0; i < s->ColumnCount(); ++i) columns.push_back(s->ColumnName(i));
        OutputOptions out;
        out.csvFormulaGuard = !o.noFormulaGuard;
        // Rows are written as they come: a result of any size costs one row.
        auto w = MakeResultWriter(std::cout, columns, o.json ? Format::Json : o.csv ? Format::Csv : Format::Table, out);
        // One row buffer is reused for every row.
        std::vector<Value> row(columns.size());
        try {
            while (s->Step()) {
                for (int i = 0; i < int(columns.size()); ++i) row[size_t(i)] = s->Column(i);
                w->Row(row);
            }
        } catch (const DbError& e) {
            throw UsageError(std::string("sql runs one read-only query: ") + e.what());
        }
        w->End();
    }
    readOnly.Commit();
    return kOk;
}

int CmdReparse(const Options& o)
{
    // RunCli sends the case of neither --all nor ids to CmdReparseOlder, so this test only rejects
    // --all given together with ids.
    if (o.all == !o.paths.empty()) throw UsageError("reparse takes --all or archive ids, or neither for the archives "
                                                    "an older parser read");
    auto c = OpenExisting(o, OpenMode::ReadWrite);
    std::vector<int64_t> ids;
    for (const std::string& p : o.paths) {
        if (!IsNumber(p)) throw UsageError("not an archive id: " + p);
        ids.push_back(std::stoll(p));
    }
    // true asks for every stored archive; CmdReparseOlder passes false for the archives an older
    // parser read.
    if (o.all) ids = ArchivesToReparse(*c, true);
    const std::vector<ReparseOutcome> done = Reparse(*c, ids);
    size_t ok = 0;
    for (const ReparseOutcome& r : done) {
        if (r.done) ++ok;
        else std::cout << "archive " << r.id << " (" << Visible(r.file) << "): not parsed again: " << Visible(r.error) << "\n";
    }
    std::cout << ok << " parsed again, " << done.size() - ok << " left as they were\n";
    // Exit 1 when any archive was left as it was; an empty list counts as success.
    return ok == done.size() ? kOk : kRefused;
}

int CmdReparseOlder(const Options& o)
{
    auto c = OpenExisting(o, OpenMode::ReadWrite);
    // The default reparse: only the archives an older parser version read.
    const std::vector<ReparseOutcome> done = Reparse(*c, ArchivesToReparse(*c, false));
    size_t ok = 0;
    for (const ReparseOutcome& r : done) {
        if (r.done) ++ok;
        else std::cout << "archive " << r.id << " (" << Visible(r.file) << "): not parsed again: " << Visible(r.error) << "\n";
    }
    std::cout << ok << " parsed again, " << done.size() - ok << " left as they were\n";
    return ok == done.size() ? kOk : kRefused;
}

void AddDb(CLI::App* cmd, Options& o)
{
    cmd->add_option("--db", o.db,
                    "an SQLite database file, or a postgresql:// URI (else $PELMO_DESK_DB, else pelmo-desk.db here)");
}

void AddSelection(CLI::App* cmd, Options& o)
{
    cmd->add_option("--machine", o.filter.machine, "archives of this computer name (letter case ignored)");
    cmd->add_option("--since", o.filter.since, "archives of reports made on or after this day, YYYY-MM-DD");
    cmd->add_option("--case", o.filter.caseName, "archives whose file lies in a folder of this name (a ticket's folder)");
}

}  // namespace

int RunCli(int argc, char** argv)
{
    Options o;
    CLI::App app{"pelmo-desk: reads Pelmo report archives into one database (an SQLite file or PostgreSQL), "
                 "runs rules over them "
                 "and compares two runs of one machine.",
                 "pelmo-desk"};
    app.set_version_flag("--version", std::string("pelmo-desk ") + kVersion + " (parsers version " +
                                          std::to_string(kParserVersion) + ", schema version " +
                                          std::to_string(kSchemaVersion) + ")");
    // Exactly one subcommand must be given; none is a parse error and exits with 2.
    app.require_subcommand(1);
    app.footer("The database: --db FILE or postgresql:// URI, else $PELMO_DESK_DB, else pelmo-desk.db here.\n"
               "'check' and 'diff' of archive files alone use a throw-away database in memory only when neither\n"
               "--db nor $PELMO_DESK_DB is set.\n"
               "Exit codes: 0 success, 1 an archive was refused or a rule failed, 2 usage error or unusable database,\n"
               "3 a finding at or above --fail-on.\n"
               "Run 'pelmo-desk COMMAND --help' for each command's examples.\n"
               "The web view: pelmo-desk serve, user and token (each with --help).");

    auto* ingest = app.add_subcommand("ingest", "Store archives (files, or folders searched for *.zip) in the database");
    AddDb(ingest, o);
    ingest->add_option("--jobs", o.jobs, "parsing threads (default: all cores)")->check(CLI::Range(1u, 256u));
    ingest->add_flag("--retry-refused", o.retryRefused, "read again archives these parsers refused before");
    ingest->add_option("PATH", o.paths, "archive files or folders")->required();
    ingest->footer("Examples:\n  pelmo-desk ingest --db tickets.db ~/tickets/\n"
                   "  pelmo-desk ingest --jobs 2 Pelmo_Debug_Info.zip\n"
                   "Each archive is one transaction, keyed by its SHA-256; ingesting it again is a no-op. An archive\n"
                   "refused before by the same parsers is only named (\"already refused\") unless --retry-refused.\n"
                   "Exit code 0 when nothing was refused anew, 1 when something was, 2 on a usage or database error.");

    auto* list = app.add_subcommand("list", "List the stored archives, newest first, with their findings counted");
    AddDb(list, o);
    AddSelection(list, o);
    list->add_option("--rules", o.rules, "a folder of additional rules (*.sql), as given to check; may be repeated");
    list->add_flag("--json", o.json, "print a JSON array of objects");
    list->footer("Examples:\n  pelmo-desk list\n  pelmo-desk list --machine PELMO-PC --since 2026-12-01 --json\n"
                 "  pelmo-desk list --case 4711\n"
                 "The findings counted are those check stored with the same rules (the installed ones and --rules);\n"
                 "an archive not yet checked with them counts none: run check --all to bring them up to date.");

    auto* check = app.add_subcommand("check", "Run the rules over archives and print the findings, most severe first");
    AddDb(check, o);
    check->add_option("--rules", o.rules, "a folder of additional rules (*.sql); may be repeated");
    check->add_flag("--json", o.json, "print the findings as a JSON array");
    check->add_flag("--all", o.all, "every stored archive");
    AddSelection(check, o);
    check->add_option("--severity", o.severity, "show findings of at least this severity: critical, warning or info");
    check->add_option("--rule", o.ruleIds, "show findings of this rule only; may be repeated");
    check->add_option("--fail-on", o.failOn, "exit with 3 when a finding shown is of at least this severity");
    check->add_option("ARCHIVE|ID", o.paths, "archive files (ingested first) or archive ids");
    check->footer("Examples:\n  pelmo-desk check Pelmo_Debug_Info.zip          (in memory, unless --db or $PELMO_DESK_DB)\n"
                  "  pelmo-desk check --db tickets.db 12 13\n"
                  "  pelmo-desk check --machine PELMO-PC --since 2026-12-01 --severity warning\n"
                  "  pelmo-desk check --all --rule firewall-off --fail-on warning\n"
                  "  pelmo-desk check --rules ~/our-rules --json Pelmo_Debug_Info.zip");

    auto* diff = app.add_subcommand("diff", "What changed from archive A to archive B of one machine");
    AddDb(diff, o);
    diff->add_option("--rules", o.rules, "a folder of additional rules (*.sql) for the findings section");
    diff->add_flag("--json", o.json, "print one JSON object per change, with its section");
    diff->add_option("A B | MACHINE", o.paths, "two archive files (ingested first when new) or ids, or a machine name")
        ->required()
        ->expected(1, 2);
    diff->footer("Examples:\n  pelmo-desk diff last-week.zip today.zip\n  pelmo-desk diff --db tickets.db 12 15 --json\n"
                 "  pelmo-desk diff PELMO-PC                       (its two latest archives)\n"
                 "Two archives of different machines are compared, with a warning on the first line.");

    auto* sql = app.add_subcommand("sql", "Run one read-only query (the database is opened read-only)");
    AddDb(sql, o);
    // Kept so that --csv can exclude --json.
    auto* json = sql->add_flag("--json", o.json, "print a JSON array of objects, columns in the query's order");
    sql->add_flag("--csv", o.csv, "print CSV: NULL as nothing, the empty text as \"\"")->excludes(json);
    sql->add_flag("--no-formula-guard", o.noFormulaGuard,
                  "CSV: write text starting with = + - @ as it is, not with a leading '");
    sql->add_option("QUERY", o.query, "the query")->required();
    sql->footer("Examples:\n"
                "  pelmo-desk sql \"SELECT machine, report_date, windows FROM archives\"\n"
                "  pelmo-desk sql --json \"SELECT a.machine, s.path FROM signatures s JOIN archives a ON a.id = s.archive_id "
                "WHERE s.sha256 = 'e3b0...'\"\n"
                "Rows are printed as they come. Text output shows control characters visibly (^[, \\n, <U+202E>).\n"
                "Tables: " + [] {
                    // Table names come from AllTables when the help is built, so the footer
                    // follows the schema.
                    std::string t;
                    for (const Table& x : AllTables()) t += (t.empty() ? "" : ", ") + std::string(x.name);
                    return t;
                }());

    auto* reparse = app.add_subcommand("reparse", "Parse stored archives again from their files, in place");
    AddDb(reparse, o);
    reparse->add_flag("--all", o.all, "every stored archive, whatever parsers read it");
    reparse->add_option("ID", o.paths, "archive ids");
    reparse->footer("Examples:\n  pelmo-desk reparse                 (the archives an older parser version read)\n"
                    "  pelmo-desk reparse --all\n  pelmo-desk reparse 12 15\n"
                    "An archive keeps its id; its findings are made anew by the next check. A file that is gone or has\n"
                    "changed since it was ingested is named and left as it was (exit code 1).");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help, full help and version requests return the code app.exit gives them after printing.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Any other parse error prints its message through app.exit, but the exit code is kUsage.
        app.exit(e);
        return kUsage;
    }
    try {
        if (ingest->parsed()) return CmdIngest(o);
        if (list->parsed()) return CmdList(o);
        if (check->parsed()) return CmdCheck(o);
        if (diff->parsed()) return CmdDiff(o);
        if (sql->parsed()) return CmdSql(o);
        // reparse with neither --all nor ids handles the archives an older parser read.
        if (reparse->parsed()) return o.all || !o.paths.empty() ? CmdReparse(o) : CmdReparseOlder(o);
    } catch (const UsageError& e) {
        std::cerr << "pelmo-desk: " << Visible(e.what()) << "\n";
        return kUsage;
    } catch (const DbError& e) {
        std::cerr << "pelmo-desk: database: " << Visible(e.what()) << "\n";
        // A database error also exits with 2, the footer's "unusable database".
        return kUsage;
    } catch (const std::exception& e) {
        std::cerr << "pelmo-desk: " << Visible(e.what()) << "\n";
        return kUsage;
    }
    // No parsed subcommand ends as a usage error.
    return kUsage;
}

}  // namespace desk
