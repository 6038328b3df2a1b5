/*
 * Turns rule files into Rule records, runs each rule's query over chosen archives and stores what
 * it finds. LoadRules reads every .sql file of the folders through ParseRule and keys the results
 * by id. RuleSetOf digests the loaded rules into the name their findings are stored under.
 * RunRules wraps each query so it keeps only the chosen archives' rows, runs it read-only, sorts
 * the findings and, unless the connection is read-only, replaces those archives' stored findings
 * of that rule set in one transaction. SeverityRank orders severities for the filter and sort
 * helpers, lower being worse.
 */
#include "analysis/Rules.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "reader/Sha256.h"
#include "store/Store.h"

namespace desk {

namespace fs = std::filesystem;

int SeverityRank(const std::string& s)
{
    // Unknown text, the empty string included, ranks 3, below info, so FilterFindings drops it
    // whenever a minimum is given and ParseRule refuses it.
    if (s == "critical") return 0;
    if (s == "warning") return 1;
    if (s == "info") return 2;
    return 3;
}

std::vector<Finding> FilterFindings(const std::vector<Finding>& findings, const std::string& minSeverity,
                                    const std::vector<std::string>& rules)
{
    std::vector<Finding> out;
    for (const Finding& f : findings) {
        // A finding stays when its rank is at most the minimum's: with minSeverity "warning" (rank
        // 1), critical (0) and warning (1) stay and info (2) is dropped.
        if (!minSeverity.empty() && SeverityRank(f.severity) > SeverityRank(minSeverity)) continue;
        if (!rules.empty() && std::find(rules.begin(), rules.end(), f.rule) == rules.end()) continue;
        out.push_back(f);
    }
    return out;
}

// Empty findings give false; an unknown atLeast ranks 3, so any finding at all makes the result
// true.
bool AnyAtLeast(const std::vector<Finding>& findings, const std::string& atLeast)
{
    for (const Finding& f : findings)
        if (SeverityRank(f.severity) <= SeverityRank(atLeast)) return true;
    return false;
}

Rule ParseRule(const std::string& file, const std::string& text)
{
    Rule r;
    r.file = file;
    std::istringstream in(text);
    std::string line, body;
    // The header lasts until the first line that is neither a "--" line nor blank; from then on
    // every line, "--" comments included, goes into the query.
    bool header = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // rfind at position 0 tests for a "--" prefix; a "--" line with no colon is skipped as a
        // plain comment.
        if (header && line.rfind("--", 0) == 0) {
            const std::string rest = line.substr(2);
            const size_t colon = rest.find(':');
            if (colon != std::string::npos) {
                std::string key = rest.substr(0, colon), value = rest.substr(colon + 1);
                auto trim = [](std::string s) {
                    s.erase(0, s.find_first_not_of(" \t"));
                    // On an all-blank string the first erase empties it, and npos + 1 wraps to 0,
                    // so this erase then removes nothing.
                    s.erase(s.find_last_not_of(" \t") + 1);
                    return s;
                };
                key = trim(key);
                value = trim(value);
                if (key == "id") r.id = value;
                else if (key == "severity") r.severity = value;
                else if (key == "title") r.title = value;
                else if (key == "advice") r.advice = r.advice.empty() ? value : r.advice + " " + value;
            }
            continue;
        }
        if (header && line.find_first_not_of(" \t") == std::string::npos) continue;
        header = false;
        body += line + "\n";
    }
    while (!body.empty() && (body.back() == '\n' || body.back() == ' ' || body.back() == ';')) body.pop_back();
    r.sql = body;
    // Without an id line the file's stem names the rule: "firewall-off.sql" gives "firewall-off".
    if (r.id.empty()) r.id = fs::path(file).stem().string();
    // A missing severity falls to the second test, since the empty string ranks 3.
    if (r.id.empty() || r.title.empty() || r.advice.empty() || r.sql.empty())
        r.loadError = "the header needs id, severity, title and advice, followed by one query";
    else if (SeverityRank(r.severity) > 2)
        r.loadError = "severity \"" + r.severity + "\" is not critical, warning or info";
    return r;
}

std::vector<Rule> LoadRules(const std::vector<std::string>& folders)
{
    std::map<std::string, Rule> byId;
    for (const std::string& folder : folders) {
        std::error_code ec;
        // A missing folder becomes a rule that carries only a load error, so RunRules reports it
        // as a failure instead of LoadRules throwing.
        if (!fs::is_directory(folder, ec)) {
            Rule r;
            r.file = folder;
            r.id = folder;
            r.loadError = "no such rules folder";
            byId[folder] = r;
            continue;
        }
        std::vector<fs::path> files;
        // Only the folder's top level is read; with the sort and the map below, of two files with
        // one id the later name, or the later folder, wins.
        for (auto& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".sql") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& p : files) {
            std::ifstream f(p, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            Rule r = ParseRule(p.string(), ss.str());
            byId[r.id] = r;
        }
    }
    std::vector<Rule> out;
    // The map yields rules in id order, not file order, which fixes the order RuleSetOf digests
    // them in.
    for (auto& [id, r] : byId) out.push_back(std::move(r));
    return out;
}

std::string RuleSetOf(const std::vector<Rule>& rules)
{
    std::string all;
    for (const Rule& r : rules) {
        for (const std::string* part : {&r.id, &r.severity, &r.title, &r.advice, &r.sql, &r.loadError})
            all += std::to_string(part->size()) + ":" + *part;
        all += "\n";
    }
    // Only the first 16 characters of the digest text are kept as the name.
    return Sha256OfBytes(all.data(), all.size()).substr(0, 16);
}

CheckResult RunRules(Connection& c, const std::vector<Rule>& rules, const std::vector<int64_t>& archiveIds)
{
    CheckResult result;
    result.ruleSet = RuleSetOf(rules);
    std::string ids;
    for (int64_t id : archiveIds) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    // With no archives nothing runs and no stored finding is deleted, though the rule set is still
    // filled in.
    if (ids.empty()) return result;
    for (const Rule& r : rules) {
        if (!r.loadError.empty()) {
            // A rule that could not be read is reported and never reaches the database.
            result.failures.push_back({r.id, r.file + ": " + r.loadError});
            continue;
        }
        try {
            // A rule only reads: its own read-only transaction refuses any change.
            Transaction readOnly(c, TxKind::ReadOnly);
            std::vector<Finding> found;
            {
                // The rule's query becomes a subquery named rule_rows filtered to these archives,
                // so a rule selects over all archives and only needs archive_id and detail
                // columns. The newline keeps a trailing "--" comment in the rule from swallowing
                // the closing parenthesis.
                Statement s(c, "SELECT archive_id, detail FROM (" + r.sql + "\n) rule_rows WHERE archive_id IN (" + ids + ")");
                while (s.Step()) found.push_back({s.Int(0), r.id, r.severity, r.title, s.Text(1), r.advice});
            }
            readOnly.Commit();
            // Findings join the result only after the commit, so a rule that fails midway adds
            // none of its rows.
            result.findings.insert(result.findings.end(), found.begin(), found.end());
        } catch (const std::exception& e) {
            // One broken rule never stops the others.
            result.failures.push_back({r.id, r.file + ": " + e.what()});
        }
    }
    // Ordered by severity, then archive, rule and detail; stable, so fully equal findings keep the
    // order the rules produced them.
    std::stable_sort(result.findings.begin(), result.findings.end(), [](const Finding& a, const Finding& b) {
        if (SeverityRank(a.severity) != SeverityRank(b.severity)) return SeverityRank(a.severity) < SeverityRank(b.severity);
        if (a.archiveId != b.archiveId) return a.archiveId < b.archiveId;
        if (a.rule != b.rule) return a.rule < b.rule;
        return a.detail < b.detail;
    });
    // A read-only connection gets the findings back without storing them.
    if (c.Mode() == OpenMode::ReadOnly) return result;
    Transaction tx(c);
    {
        // Deleting this rule set's rows for the archives first makes a rerun replace earlier
        // findings instead of adding to them; a rule that failed this time thereby loses its
        // earlier findings for these archives, while other rule sets keep theirs.
        Statement del(c, "DELETE FROM findings WHERE archive_id IN (" + ids + ") AND rule_set = ?");
        del.Bind(1, result.ruleSet);
        del.Step();
        // One timestamp is shared by every row stored in this run.
        const std::string now = UtcNowText();
        Statement ins(c, "INSERT INTO findings (archive_id, rule, severity, title, detail, advice, rule_set, checked_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        for (const Finding& f : result.findings) {
            ins.Reset();
            ins.Bind(1, f.archiveId).Bind(2, f.rule).Bind(3, f.severity).Bind(4, f.title).Bind(5, f.detail).Bind(6, f.advice);
            ins.Bind(7, result.ruleSet).Bind(8, now);
            ins.Step();
        }
        ins.Reset();
    }
    tx.Commit();
    return result;
}

std::string InstalledFolder(const std::string& name)
{
    std::error_code ec;
    // /proc/self/exe links to the running program on Linux; when it cannot be read, the search
    // starts from the current folder.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path here = ec ? std::filesystem::path(".") : exe.parent_path();
    // The folder beside the program is tried first, then the share folder one level up from it.
    for (const std::filesystem::path& p : {here / name, here / ".." / "share" / "pelmo-desk" / name})
        if (std::filesystem::is_directory(p, ec)) return p.string();
    return "";
}

}  // namespace desk
