/*
 * Queries and updates the stored archives for listing, selecting and reparsing. Where turns an
 * ArchiveFilter into a WHERE clause and fills a parameter vector in the order its '?' marks
 * appear. ListArchives and SelectArchives append that clause and bind the parameters by position,
 * so the vector and the SQL text must stay in the same order. Reparse parses each archive's file
 * again and hands the result to Store::Replace only when its SHA-256 matches the stored one.
 */
#include "analysis/Catalog.h"

#include <stdexcept>

#include "parse/ArchiveParser.h"
#include "parse/Fields.h"
#include "store/Store.h"

namespace desk {

namespace {

// The WHERE clause and its parameters for a filter. Reports without a date
// count from when they were ingested. Plain SQL.
std::string Where(const ArchiveFilter& f, std::vector<Value>& params)
{
    // A clause that is always true, so each condition below can be appended with AND.
    std::string w = "1 = 1";
    if (!f.machine.empty()) {
        w += " AND LOWER(a.machine) = LOWER(?)";
        params.push_back(f.machine);
    }
    if (!f.since.empty()) {
        auto dt = ParseDateTime(f.since);
        // Besides parsing, the text must be exactly 10 characters with '-' at index 4.
        if (!dt || f.since.size() != 10 || f.since[4] != '-')
            throw std::invalid_argument("--since takes a day as YYYY-MM-DD: " + f.since);
        w += " AND (a.report_day >= ? OR (a.report_day IS NULL AND a.ingested_at >= ?))";
        // The parsed day is compared with report_day. The since text as given is compared with
        // ingested_at for reports without a day.
        params.push_back(dt->day);
        params.push_back(f.since);
    }
    if (!f.caseName.empty()) {
        // '%', '_' and '!' get a '!' prefix so they match literally: "a_b" becomes "%/a!_b/%", a
        // folder of exactly that name between forward slashes.
        w += " AND a.file LIKE ? ESCAPE '!'";
        std::string escaped;
        for (char ch : f.caseName) {
            if (ch == '%' || ch == '_' || ch == '!') escaped += '!';
            escaped += ch;
        }
        params.push_back("%/" + escaped + "/%");
    }
    return w;
}

// Newest report date first, ingest time for reports without one; a higher id breaks ties.
const char* const kNewestFirst = " ORDER BY COALESCE(a.report_date, a.ingested_at) DESC, a.id DESC";

}  // namespace

std::vector<ArchiveSummary> ListArchives(Connection& c, const ArchiveFilter& f, const std::string& ruleSet)
{
    // The rule set, once for each count, before the filter's parameters.
    std::vector<Value> params{ruleSet, ruleSet, ruleSet};
    const std::string where = Where(f, params);
    Statement s(c,
                "SELECT a.id, a.machine, a.report_date, a.tool_version, a.build, a.file, a.complete, "
                "(SELECT COUNT(*) FROM findings x WHERE x.archive_id = a.id AND x.severity = 'critical' AND x.rule_set = ?), "
                "(SELECT COUNT(*) FROM findings x WHERE x.archive_id = a.id AND x.severity = 'warning' AND x.rule_set = ?), "
                "(SELECT COUNT(*) FROM findings x WHERE x.archive_id = a.id AND x.severity = 'info' AND x.rule_set = ?) "
                "FROM archives a WHERE " + where + kNewestFirst);
    for (size_t i = 0; i < params.size(); ++i) s.Bind(int(i + 1), params[i]);
    std::vector<ArchiveSummary> out;
    while (s.Step()) {
        ArchiveSummary a;
        a.id = s.Int(0);
        a.machine = s.Column(1);
        a.reportDate = s.Column(2);
        a.toolVersion = s.Column(3);
        a.build = s.Column(4);
        a.file = s.Column(5);
        // Only a stored value of 1 counts as complete.
        a.complete = s.Int(6) == 1;
        a.critical = s.Int(7);
        a.warning = s.Int(8);
        a.info = s.Int(9);
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<int64_t> SelectArchives(Connection& c, const ArchiveFilter& f)
{
    std::vector<Value> params;
    const std::string where = Where(f, params);
    Statement s(c, "SELECT a.id FROM archives a WHERE " + where + kNewestFirst);
    for (size_t i = 0; i < params.size(); ++i) s.Bind(int(i + 1), params[i]);
    std::vector<int64_t> out;
    while (s.Step()) out.push_back(s.Int(0));
    return out;
}

std::vector<int64_t> LatestOfMachine(Connection& c, const std::string& machine, size_t n)
{
    ArchiveFilter f;
    f.machine = machine;
    std::vector<int64_t> ids = SelectArchives(c, f);
    // All of the machine's ids are fetched, then the list is cut to n; n of 0 gives an empty list.
    if (ids.size() > n) ids.resize(n);
    return ids;
}

std::string MachineOf(Connection& c, int64_t id)
{
    Statement s(c, "SELECT machine FROM archives WHERE id = ?");
    s.Bind(1, id);
    return s.Step() ? s.Text(0) : std::string();
}

ArchiveLabel LabelOf(Connection& c, int64_t id)
{
    Statement s(c, "SELECT machine, report_date FROM archives WHERE id = ?");
    s.Bind(1, id);
    ArchiveLabel out;
    // With no row both values stay as a default ArchiveLabel holds them.
    if (s.Step()) out = {s.Column(0), s.Column(1)};
    return out;
}

std::vector<int64_t> ArchivesToReparse(Connection& c, bool all)
{
    Statement s(c, all ? "SELECT id FROM archives ORDER BY id"
                       : "SELECT id FROM archives WHERE parser_version IS NULL OR parser_version < ? ORDER BY id");
    if (!all) s.Bind(1, int64_t(kParserVersion));
    std::vector<int64_t> out;
    while (s.Step()) out.push_back(s.Int(0));
    return out;
}

std::vector<ReparseOutcome> Reparse(Connection& c, const std::vector<int64_t>& ids)
{
    std::vector<ReparseOutcome> out;
    Store store(c);
    for (int64_t id : ids) {
        ReparseOutcome o;
        o.id = id;
        std::string sha;
        {
            Statement s(c, "SELECT file, sha256 FROM archives WHERE id = ?");
            s.Bind(1, id);
            if (!s.Step()) {
                o.error = "no archive with this id";
                out.push_back(o);
                continue;
            }
            o.file = s.Text(0);
            sha = s.Text(1);
        }
        // A failing parse or replace is recorded for this id alone, and the loop goes on to the
        // next.
        try {
            ParsedArchive a = ParseArchive(o.file);
            // A changed file leaves the stored parse untouched.
            if (a.sha256 != sha) {
                o.error = "the file has changed since it was ingested (another SHA-256)";
            } else {
                store.Replace(id, a);
                o.done = true;
            }
        } catch (const std::exception& e) {
            o.error = e.what();
        }
        out.push_back(o);
    }
    return out;
}

}  // namespace desk
