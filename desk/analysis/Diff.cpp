/*
 * Lists what was added, removed or changed between two stored archives, section by section. Each
 * section's SQL gives key and value text for one archive, and Rows collects those rows into a
 * multimap. DiffArchives groups both archives' values under each key and compares them as
 * multisets. Machine facts have no fixed SQL: FactsSql builds it, leaving out volatile fact names
 * and adding the archive's machine and tool version as rows. Only the findings section takes the
 * rule set.
 */
#include "analysis/Diff.h"

#include <map>

namespace desk {

namespace {

// name labels every Change from the section; a null sql stands for the machine facts.
struct Section {
    const char* name;
    // Returns key and value text for one archive (bound as the only parameter).
    // Plain SQL: || and COALESCE, so the same text runs on other SQL servers.
    const char* sql;
};

// Facts that differ on every run (free memory, clocks, sizes of this run) are
// left out of the machine facts: they would bury the changes that matter.
const char* const kVolatileFacts =
    "'Date', 'Free Size', 'VFree Size', 'VFreeExt Size', 'PF Free', 'Free Space', 'Virtual memory', 'Uptime', "
    "'Start', 'End', 'Elapsed', 'Entries', 'Bytes in', 'Bytes out', 'Available Physical Memory', "
    "'Virtual Memory: Available', 'Virtual Memory: In Use', 'System Boot Time', 'DesktopHeap', 'GlobalAtomInfo'";

// The order here is the order of sections in DiffSections and in the changes returned.
const Section kSections[] = {
    {"machine facts", nullptr},
    {"Pelmo products",
     "SELECT product, COUNT(*) || ' files, versions ' || COALESCE(MIN(version), '-') || ' to ' || "
     "COALESCE(MAX(version), '-') FROM product_files WHERE archive_id = ? AND source = 'FilesInfo.txt' GROUP BY product"},
    {"product files",
     "SELECT product || ': ' || path, 'version ' || COALESCE(version, '-') || ', size ' || COALESCE(CAST(size AS TEXT), '-') "
     "|| ', MD5 ' || COALESCE(md5, '-') FROM product_files WHERE archive_id = ?"},
    {"services",
     "SELECT name, 'start ' || COALESCE(CAST(start_type AS TEXT), '-') || ', state ' || COALESCE(CAST(state AS TEXT), '-') "
     "|| ', image ' || COALESCE(image_path, '-') || ', version ' || COALESCE(file_version, '-') FROM services WHERE archive_id = ?"},
    {"autoruns",
     "SELECT COALESCE(location, '') || ': ' || COALESCE(name, ''), COALESCE(command, '') FROM autoruns WHERE archive_id = ?"},
    {"browser helper objects",
     "SELECT COALESCE(name, ''), COALESCE(path, '') FROM browser_helpers WHERE archive_id = ?"},
    {"installed programs",
     "SELECT COALESCE(display_name, key), 'version ' || COALESCE(display_version, '-') || ', location ' || "
     "COALESCE(install_location, '-') FROM installed_programs WHERE archive_id = ?"},
    {"processes",
     "SELECT image || COALESCE(' ' || command_line, ''), CAST(COUNT(*) AS TEXT) || ' running' FROM processes "
     "WHERE archive_id = ? GROUP BY image, command_line"},
    {"signatures",
     "SELECT source || ': ' || path, COALESCE(status, '-') || ', SHA-256 ' || COALESCE(sha256, '-') || ', signer ' || "
     "COALESCE(signer, '-') FROM signatures WHERE archive_id = ?"},
    {"crash dumps",
     "SELECT name, 'size ' || CAST(size AS TEXT) || ', modified ' || COALESCE(modified, '-') FROM crash_dumps WHERE archive_id = ?"},
    {"findings", "SELECT rule || ': ' || detail, severity FROM findings WHERE archive_id = ? AND rule_set = ?"},
};

std::string FactsSql()
{
    // All three '?' marks are bound to the archive id.
    return std::string(
               "SELECT source || ': ' || name, value FROM facts WHERE archive_id = ? AND name NOT IN (") +
           kVolatileFacts +
           ") UNION ALL SELECT 'archive: ' || 'machine', COALESCE(machine, '-') FROM archives WHERE id = ? "
           "UNION ALL SELECT 'archive: tool version', COALESCE(tool_version, '-') FROM archives WHERE id = ?";
}

// The first parameter is the archive; a second one, where the section has it,
// is the rule set, and every other one the archive again.
std::multimap<std::string, std::string> Rows(Connection& c, const std::string& sql, int64_t id, const std::string& ruleSet,
                                             bool findings)
{
    std::multimap<std::string, std::string> out;
    Statement s(c, sql);
    // For findings parameter 2 is the rule set. Every other parameter, including all three in
    // FactsSql, is the archive id.
    for (int i = 1; i <= s.ParameterCount(); ++i)
        if (findings && i == 2) s.Bind(i, ruleSet);
        else s.Bind(i, id);
    while (s.Step()) out.emplace(s.Text(0), s.Text(1));
    return out;
}

}  // namespace

std::vector<std::string> DiffSections()
{
    std::vector<std::string> out;
    for (const Section& s : kSections) out.push_back(s.name);
    return out;
}

std::vector<Change> DiffArchives(Connection& c, int64_t a, int64_t b, const std::string& ruleSet)
{
    std::vector<Change> out;
    for (const Section& s : kSections) {
        const std::string sql = s.sql ? s.sql : FactsSql();
        // The findings section is recognised by its name, which is why Rows is told to bind a rule
        // set.
        const bool findings = std::string(s.name) == "findings";
        const auto before = Rows(c, sql, a, ruleSet, findings), after = Rows(c, sql, b, ruleSet, findings);
        // Keys may repeat (two Run values of one name in two views): compare as multisets.
        std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> keys;
        for (auto& [k, v] : before) keys[k].first.push_back(v);
        for (auto& [k, v] : after) keys[k].second.push_back(v);
        for (auto& [key, vals] : keys) {
            auto& [x, y] = vals;
            // Vectors equal in the same order are skipped here. The same values in another order
            // pass the multiset match below and yield no change.
            if (x == y) continue;
            // One value on each side is a single "changed". A key on one side only has an empty
            // vector on the other and goes to the match below.
            if (x.size() == 1 && y.size() == 1) {
                out.push_back({s.name, "changed", key, x[0], y[0]});
                continue;
            }
            // Matching removes one equal value at a time: before {p, q} and after {q, r} report p
            // removed and r added.
            std::multimap<std::string, int> left;
            for (auto& v : x) left.emplace(v, 0);
            std::vector<std::string> added;
            for (auto& v : y) {
                auto it = left.find(v);
                if (it != left.end()) left.erase(it);
                else added.push_back(v);
            }
            for (auto& [v, _] : left) out.push_back({s.name, "removed", key, v, ""});
            for (auto& v : added) out.push_back({s.name, "added", key, "", v});
        }
    }
    return out;
}

}  // namespace desk
