#pragma once
// Rules are .sql files: a header of "-- key: value" lines (id, severity, title,
// advice) and one query that returns archive_id and detail, one row per finding.
#include <cstdint>
#include <string>
#include <vector>

#include "store/Database.h"

namespace desk {

struct Rule {
    std::string file;
    std::string id, severity, title, advice;
    std::string sql;
    std::string loadError;  // a rule that cannot be read is reported, never run
};

struct Finding {
    int64_t archiveId = 0;
    std::string rule, severity, title, detail, advice;
};

struct RuleFailure {
    std::string rule;
    std::string error;
};

struct CheckResult {
    std::string ruleSet;            // the digest the findings are stored under
    std::vector<Finding> findings;  // most severe first
    std::vector<RuleFailure> failures;
};

// Reads one rule file's text; file names the rule in messages.
Rule ParseRule(const std::string& file, const std::string& text);
// Every *.sql of the folders, in name order; a later rule of the same id replaces an earlier one.
std::vector<Rule> LoadRules(const std::vector<std::string>& folders);
// A rule set's name: a digest of its rules (id, severity, title, advice and
// query), the same for the same files wherever they are kept.
std::string RuleSetOf(const std::vector<Rule>& rules);
// Runs the rules for the archives, each in a read-only transaction, replaces
// the archives' findings of this rule set (those of other sets stay), and
// returns them.
CheckResult RunRules(Connection& c, const std::vector<Rule>& rules, const std::vector<int64_t>& archiveIds);
// A folder installed with the program (rules, web): beside it, else in
// ../share/pelmo-desk; "" when neither exists.
std::string InstalledFolder(const std::string& name);
int SeverityRank(const std::string& severity);  // 0 critical, 1 warning, 2 info, 3 other

// The findings of at least minSeverity ("" for all) and of the given rules (none: all), in their order.
std::vector<Finding> FilterFindings(const std::vector<Finding>& findings, const std::string& minSeverity,
                                    const std::vector<std::string>& rules);
// Whether a finding is of severity atLeast or worse.
bool AnyAtLeast(const std::vector<Finding>& findings, const std::string& atLeast);

}  // namespace desk
