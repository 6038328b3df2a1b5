/*
 * Reads the archive database into JSON for the web view and API: archive rows and lists, findings,
 * one table's rows, machine histories, diffs, searches, the dashboard and case lists. Most results
 * come from RowsOf, which turns each result row into an object keyed by column name. Findings are
 * computed on demand: EnsureFindings runs the rule book on an archive that has no findings rows
 * for the book's rule set, and Findings and DiffJson call it before reading. Filter values and
 * search terms are bound as parameters.
 */
#include "server/Queries.h"

#include <algorithm>
#include <map>
#include <set>

#include "analysis/Diff.h"
#include "parse/Tables.h"

namespace desk {

namespace {

Json ValueJson(const Value& v)
{
    // NULL becomes JSON null, while integers, doubles and text keep their type.
    if (std::holds_alternative<std::monostate>(v)) return nullptr;
    if (auto* n = std::get_if<int64_t>(&v)) return *n;
    if (auto* d = std::get_if<double>(&v)) return *d;
    return std::get<std::string>(v);
}

Json RowsOf(Statement& s)
{
    // An empty result gives an empty array, never null.
    Json out = Json::array();
    while (s.Step()) {
        Json o = Json::object();
        for (int i = 0; i < s.ColumnCount(); ++i) o[s.ColumnName(i)] = ValueJson(s.Column(i));
        out.push_back(std::move(o));
    }
    return out;
}

// Wraps the term for a contains-match and escapes %, _ and the backslash itself to suit ESCAPE
// '\'; for example, a_b becomes %a\_b%.
std::string LikePattern(const std::string& term)
{
    std::string p = "%";
    for (char ch : term) {
        if (ch == '%' || ch == '_' || ch == '\\') p += '\\';
        p += ch;
    }
    return p + "%";
}

bool IsTable(const std::string& name)
{
    // Compares against the names from AllTables; any other name is refused.
    for (const Table& t : AllTables())
        if (name == t.name) return true;
    return false;
}

}  // namespace

void EnsureFindings(Connection& c, const RuleBook& book, int64_t id)
{
    {
        Statement s(c, "SELECT 1 FROM findings WHERE archive_id = ? AND rule_set = ?");
        s.Bind(1, id).Bind(2, book.ruleSet);
        // A single stored finding for this archive and rule set counts as done; otherwise the
        // rules run for this archive alone.
        if (s.Step()) return;
    }
    RunRules(c, book.rules, {id});
}

std::optional<Json> ArchiveRow(Connection& c, int64_t id)
{
    Statement s(c, "SELECT * FROM archives WHERE id = ?");
    s.Bind(1, id);
    Json rows = RowsOf(s);
    // No archive with this id gives nullopt.
    if (rows.empty()) return std::nullopt;
    return rows[0];
}

// Sorted critical, warning, info, then any other severity, and within each severity by rule and
// detail.
Json Findings(Connection& c, const RuleBook& book, int64_t id)
{
    EnsureFindings(c, book, id);
    // The objects of `check --json`: the machine and the report's date beside each finding.
    Statement s(c, "SELECT f.archive_id, a.machine, a.report_date, f.rule, f.severity, f.title, f.detail, f.advice "
                   "FROM findings f JOIN archives a ON a.id = f.archive_id "
                   "WHERE f.archive_id = ? AND f.rule_set = ? ORDER BY CASE f.severity WHEN 'critical' THEN 0 "
                   "WHEN 'warning' THEN 1 WHEN 'info' THEN 2 ELSE 3 END, f.rule, f.detail");
    s.Bind(1, id).Bind(2, book.ruleSet);
    return RowsOf(s);
}

std::optional<Json> ArchiveSummary(Connection& c, const RuleBook& book, int64_t id)
{
    Statement s(c, "SELECT id, sha256, machine, report_date FROM archives WHERE id = ?");
    s.Bind(1, id);
    Json rows = RowsOf(s);
    if (rows.empty()) return std::nullopt;
    Json o = rows[0];
    o["findings"] = Findings(c, book, id);
    return o;
}

Json ListArchives(Connection& c, const RuleBook& book, const ArchiveFilter& f)
{
    // The always-true start lets every filter append with AND. args collects values in the same
    // order as the placeholders added to where.
    std::string where = " WHERE 1 = 1";
    std::vector<Value> args;
    if (!f.machine.empty()) {
        where += " AND a.machine = ?";
        args.push_back(f.machine);
    }
    if (!f.caseId.empty()) {
        where += " AND EXISTS (SELECT 1 FROM desk_cases k WHERE k.archive_id = a.id AND k.case_id = ?)";
        args.push_back(f.caseId);
    }
    if (!f.since.empty()) {
        where += " AND a.report_date >= ?";
        args.push_back(f.since);
    }
    if (!f.until.empty()) {
        where += " AND a.report_date < ?";
        // Compared as text, a value made of the until day, a space and a time sorts below the day
        // followed by " 99", so reports from that day still pass.
        args.push_back(f.until + " 99");  // the whole day
    }
    if (!f.rule.empty() || !f.severity.empty()) {
        where += " AND EXISTS (SELECT 1 FROM findings x WHERE x.archive_id = a.id AND x.rule_set = ?";
        args.push_back(book.ruleSet);
        if (!f.rule.empty()) {
            where += " AND x.rule = ?";
            args.push_back(f.rule);
        }
        if (!f.severity.empty()) {
            where += " AND x.severity = ?";
            args.push_back(f.severity);
        }
        where += ")";
    }
    // An unknown or empty sort falls back to newest first. id breaks ties so that pages do not
    // shift.
    const std::string order = f.sort == "oldest"    ? "a.report_date ASC, a.id ASC"
                              : f.sort == "machine" ? "a.machine ASC, a.report_date DESC, a.id DESC"
                                                    : "a.report_date DESC, a.id DESC";
    Json out = Json::object();
    {
        // The total counts all matches before paging, using the same where and arguments.
        Statement s(c, "SELECT COUNT(*) FROM archives a" + where);
        for (size_t i = 0; i < args.size(); ++i) s.Bind(int(i + 1), args[i]);
        s.Step();
        out["total"] = s.Int(0);
    }
    // An archive filed under several cases shows its lowest case id.
    Statement s(c, "SELECT a.id, a.sha256, a.machine, a.report_date, a.ingested_at, a.windows, a.complete, "
                   "(SELECT COUNT(*) FROM findings x WHERE x.archive_id = a.id AND x.rule_set = ?) AS findings, "
                   "(SELECT MIN(k.case_id) FROM desk_cases k WHERE k.archive_id = a.id) AS case_id "
                   "FROM archives a" + where + " ORDER BY " + order + " LIMIT ? OFFSET ?");
    // The listing has one extra placeholder ahead of where, the rule set in the findings subquery.
    // Example: with machine and since set, args are machine, since. The count binds them as 1 and
    // 2; the listing binds rule set 1, machine 2, since 3, limit 4, offset 5.
    int n = 1;
    s.Bind(n++, book.ruleSet);
    for (const Value& v : args) s.Bind(n++, v);
    // limit is held to 1 to 1000, and offset to 0 or more.
    s.Bind(n, std::clamp<int64_t>(f.limit, 1, 1000));
    s.Bind(n + 1, std::max<int64_t>(f.offset, 0));
    out["archives"] = RowsOf(s);
    return out;
}

Json TableRows(Connection& c, const std::string& table, int64_t id, const std::string& orderBy)
{
    // Only the declared tables, never a name from a request.
    if (!IsTable(table)) return Json::array();
    // Without an order, rows come as they were stored (a run record's steps).
    Statement s(c, "SELECT * FROM " + table + " WHERE archive_id = ?" + (orderBy.empty() ? "" : " ORDER BY " + orderBy));
    s.Bind(1, id);
    Json rows = RowsOf(s);
    // archive_id is the same in every row, so it is removed.
    for (Json& r : rows) r.erase("archive_id");
    return rows;
}

Json MachineHistory(Connection& c, const std::string& machine)
{
    // Oldest report first, with id breaking ties.
    Statement s(c, "SELECT id, sha256, report_date, ingested_at, tool_version, windows, complete FROM archives "
                   "WHERE machine = ? ORDER BY report_date, id");
    s.Bind(1, machine);
    return RowsOf(s);
}

Json DiffJson(Connection& c, const RuleBook& book, int64_t a, int64_t b)
{
    // Both archives need findings for the rule set before DiffArchives compares them.
    EnsureFindings(c, book, a);
    EnsureFindings(c, book, b);
    Json out = Json::array();
    for (const Change& ch : DiffArchives(c, a, b, book.ruleSet))
        out.push_back({{"section", ch.section}, {"change", ch.change}, {"key", ch.key}, {"before", ch.before},
                       {"after", ch.after}});
    return out;
}

const std::vector<std::string>& SearchKinds()
{
    // The kinds Search accepts; any other kind gives an empty array.
    static const std::vector<std::string> k{"sha256", "file", "service", "autorun", "process", "program"};
    return k;
}

Json Search(Connection& c, const std::string& kind, const std::string& term, int64_t limit)
{
    std::string sql;
    const std::string head = "SELECT a.id AS archive_id, a.machine, a.report_date, ";
    // sha256 matches exactly; the other kinds use a contains-match through LIKE. "where" is quoted
    // because it is an SQL keyword.
    if (kind == "sha256") {
        sql = head + "t.path AS what, t.status AS \"where\" FROM signatures t JOIN archives a ON a.id = t.archive_id "
                     "WHERE t.sha256 = ?";
    } else if (kind == "file") {
        // file searches both signatures and product_files, and autorun matches command or name, so
        // these two kinds have two LIKE placeholders.
        sql = head + "t.path AS what, t.source AS \"where\" FROM signatures t JOIN archives a ON a.id = t.archive_id "
                     "WHERE t.path LIKE ? ESCAPE '\\' UNION ALL " +
              head + "t.path AS what, t.product AS \"where\" FROM product_files t JOIN archives a ON a.id = t.archive_id "
                     "WHERE t.path LIKE ? ESCAPE '\\'";
    } else if (kind == "service") {
        sql = head + "t.name AS what, t.image_path AS \"where\" FROM services t JOIN archives a ON a.id = t.archive_id "
                     "WHERE t.name LIKE ? ESCAPE '\\'";
    } else if (kind == "autorun") {
        sql = head + "t.command AS what, t.location AS \"where\" FROM autoruns t JOIN archives a ON a.id = t.archive_id "
                     "WHERE t.command LIKE ? ESCAPE '\\' OR t.name LIKE ? ESCAPE '\\'";
    } else if (kind == "process") {
        sql = head + "t.image AS what, t.command_line AS \"where\" FROM processes t JOIN archives a ON a.id = t.archive_id "
                     "WHERE t.image LIKE ? ESCAPE '\\'";
    } else if (kind == "program") {
        sql = head + "t.display_name AS what, t.display_version AS \"where\" FROM installed_programs t "
                     "JOIN archives a ON a.id = t.archive_id WHERE t.display_name LIKE ? ESCAPE '\\'";
    } else {
        return Json::array();
    }
    // The union is wrapped so the order and limit apply to all its rows together; the limit is
    // always the last placeholder.
    sql = "SELECT * FROM (" + sql + ") r ORDER BY report_date DESC, archive_id DESC LIMIT ?";
    Statement s(c, sql);
    std::string t = term;
    // The sha256 term is lower-cased before the exact comparison.
    if (kind == "sha256") std::transform(t.begin(), t.end(), t.begin(), [](char ch) { return char(std::tolower(uint8_t(ch))); });
    const std::string bound = kind == "sha256" ? t : LikePattern(t);
    const int params = s.ParameterCount();
    // Every placeholder but the last gets the same term. For autorun, ParameterCount is 3: the
    // term is bound at 1 and 2, and the limit at 3.
    for (int i = 1; i < params; ++i) s.Bind(i, bound);
    s.Bind(params, limit);
    return RowsOf(s);
}

Json Dashboard(Connection& c, const RuleBook& book)
{
    Json d = Json::object();
    // Runs a query that yields one value and returns its first column.
    auto count = [&](const std::string& sql) {
        Statement s(c, sql);
        s.Step();
        return s.Int(0);
    };
    d["archives"] = count("SELECT COUNT(*) FROM archives");
    d["machines"] = count("SELECT COUNT(DISTINCT machine) FROM archives");
    // Each machine counts on its latest archive.
    const std::string latest = "SELECT MAX(id) FROM archives a WHERE report_date = "
                               "(SELECT MAX(report_date) FROM archives b WHERE b.machine = a.machine) GROUP BY machine";
    Json sev = Json::object();
    // All three severities appear, as 0 when there are none.
    for (const char* s : {"critical", "warning", "info"}) sev[s] = 0;
    {
        // latest picks, for each machine, the highest id among its archives at that machine's
        // latest report date, so each machine counts once, on its current state.
        Statement s(c, "SELECT severity, COUNT(*) FROM findings WHERE rule_set = ? AND archive_id IN (" + latest +
                           ") GROUP BY severity");
        s.Bind(1, book.ruleSet);
        while (s.Step()) sev[s.Text(0)] = s.Int(1);
    }
    d["findings"] = sev;
    // hits maps a rule id to the machines whose latest archive has it; GROUP BY lists each machine
    // once per rule.
    std::map<std::string, Json> hits;
    {
        Statement s(c, "SELECT f.rule, a.machine, a.id FROM findings f JOIN archives a ON a.id = f.archive_id "
                       "WHERE f.rule_set = ? AND f.archive_id IN (" + latest + ") GROUP BY f.rule, a.machine, a.id "
                       "ORDER BY a.machine");
        s.Bind(1, book.ruleSet);
        while (s.Step()) {
            Json& m = hits[s.Text(0)];
            if (m.is_null()) m = Json::array();
            m.push_back({{"machine", s.Text(1)}, {"archive_id", s.Int(2)}});
        }
    }
    Json rules = Json::array();
    for (const Rule& r : book.rules) {
        // Rules that failed to load are left out of the dashboard.
        if (!r.loadError.empty()) continue;
        Json machines = hits.count(r.id) ? hits[r.id] : Json::array();
        rules.push_back({{"rule", r.id}, {"severity", r.severity}, {"title", r.title},
                         {"machine_count", machines.size()}, {"machines", machines}});
    }
    // Most machines first, then by severity rank. The sort is stable, so ties keep the rule book's
    // order.
    std::stable_sort(rules.begin(), rules.end(), [](const Json& a, const Json& b) {
        if (a["machine_count"] != b["machine_count"]) return a["machine_count"] > b["machine_count"];
        return SeverityRank(a["severity"]) < SeverityRank(b["severity"]);
    });
    d["rules"] = rules;
    // Reports and findings per week (weeks from 1970-01-05, a Monday), the last 26 with any.
    Json weeks = Json::array();
    {
        // With report_day counting days, day 4 starts week 0, so days 4 to 10 are week 0 and day
        // 11 begins week 1. The newest 26 weeks are taken here and reversed below to run oldest
        // first.
        Statement s(c, "SELECT (a.report_day - 4) / 7 AS week, COUNT(*), "
                       "CAST(SUM((SELECT COUNT(*) FROM findings f WHERE f.archive_id = a.id AND f.rule_set = ?)) AS BIGINT) "
                       "FROM archives a WHERE a.report_day IS NOT NULL GROUP BY (a.report_day - 4) / 7 "
                       "ORDER BY week DESC LIMIT 26");
        s.Bind(1, book.ruleSet);
        while (s.Step()) weeks.push_back({{"week", s.Int(0)}, {"reports", s.Int(1)}, {"findings", s.IsNull(2) ? 0 : s.Int(2)}});
    }
    std::reverse(weeks.begin(), weeks.end());
    d["weeks"] = weeks;
    return d;
}

Json CaseArchives(Connection& c, const std::string& caseId)
{
    // Upload order, oldest first, with archive id breaking ties.
    Statement s(c, "SELECT a.id, a.sha256, a.machine, a.report_date, k.uploaded_by, k.uploaded_at FROM desk_cases k "
                   "JOIN archives a ON a.id = k.archive_id WHERE k.case_id = ? ORDER BY k.uploaded_at, a.id");
    s.Bind(1, caseId);
    return RowsOf(s);
}

}  // namespace desk
