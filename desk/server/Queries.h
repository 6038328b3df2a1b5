#pragma once
// The questions the web view and its API ask of the database, answered as JSON
// (the objects `--json` prints). Kept in one place so they can move onto a
// shared archive catalogue without touching the pages or the routes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/Rules.h"
#include "store/Database.h"

namespace desk {

using Json = nlohmann::json;

struct ArchiveFilter {
    std::string machine, caseId, since, until, rule, severity;  // dates YYYY-MM-DD
    std::string sort = "newest";  // newest, oldest, machine
    int64_t limit = 50, offset = 0;
};

// The rules the server runs, and the name of their set.
struct RuleBook {
    std::vector<Rule> rules;
    std::string ruleSet;
};

// Runs the rules for the archive when none of this set's findings are stored.
void EnsureFindings(Connection& c, const RuleBook& book, int64_t id);
// {"id", "sha256", "machine", "report_date", "findings": [...]} or nullopt.
std::optional<Json> ArchiveSummary(Connection& c, const RuleBook& book, int64_t id);
// Every column of the archive's row.
std::optional<Json> ArchiveRow(Connection& c, int64_t id);
// The findings as `check --json` prints them, most severe first.
Json Findings(Connection& c, const RuleBook& book, int64_t id);
// {"total", "archives": [...]} newest first unless sorted otherwise.
Json ListArchives(Connection& c, const RuleBook& book, const ArchiveFilter& f);
// The rows of one of the archive's tables, as objects (columns as stored).
Json TableRows(Connection& c, const std::string& table, int64_t id, const std::string& orderBy);
// The machine's archives, oldest first.
Json MachineHistory(Connection& c, const std::string& machine);
// The changes from a to b as `diff --json` prints them.
Json DiffJson(Connection& c, const RuleBook& book, int64_t a, int64_t b);
// The kinds search knows: sha256, file, service, autorun, process, program.
const std::vector<std::string>& SearchKinds();
// Rows with archive_id, machine, report_date, what (the matching value) and where.
Json Search(Connection& c, const std::string& kind, const std::string& term, int64_t limit = 500);
// Counts, findings by severity, every rule with the machines it hits on their
// latest archive, and reports and findings per week.
Json Dashboard(Connection& c, const RuleBook& book);
// The archives uploaded under a case.
Json CaseArchives(Connection& c, const std::string& caseId);

}  // namespace desk
