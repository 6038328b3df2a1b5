#pragma once
// The stored archives as a support engineer picks them: listed newest first
// with their findings counted, selected by machine, date and case, a
// machine's latest, and those an older parser read. Queries only; the command
// line and any other front end print what these return.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/Database.h"

namespace desk {

struct ArchiveFilter {
    std::string machine;  // "" for any; letter case ignored
    std::string since;    // "YYYY-MM-DD" or "": reports made on or after that day
    std::string caseName; // "" for any: the archive's file lies in a folder of this name (a ticket's folder)
};

struct ArchiveSummary {
    int64_t id = 0;
    Value machine, reportDate, toolVersion, build, file;
    bool complete = false;
    int64_t critical = 0, warning = 0, info = 0;  // stored findings of the rule set asked for
};

// Counts each archive's stored findings of ruleSet (see RuleSetOf): those check
// made with the same rules. Throws std::invalid_argument for a since that is
// not YYYY-MM-DD.
std::vector<ArchiveSummary> ListArchives(Connection& c, const ArchiveFilter& f, const std::string& ruleSet);
// The ids of ListArchives, newest first.
std::vector<int64_t> SelectArchives(Connection& c, const ArchiveFilter& f);
// The machine's latest archives, newest first, at most n.
std::vector<int64_t> LatestOfMachine(Connection& c, const std::string& machine, size_t n);
// The machine name of an archive, empty when not known.
std::string MachineOf(Connection& c, int64_t id);
// The machine and report date of an archive, shown beside its findings (NULL when not known).
struct ArchiveLabel {
    Value machine, reportDate;
};
ArchiveLabel LabelOf(Connection& c, int64_t id);


// The archives whose stored parse is older than the parsers (all of them with all).
std::vector<int64_t> ArchivesToReparse(Connection& c, bool all);

struct ReparseOutcome {
    int64_t id = 0;
    std::string file;
    bool done = false;
    std::string error;  // why it was not parsed again
};
// Reads each archive again from its file and puts the new parse in place of
// the old. A file gone or changed (another SHA-256) is reported and left.
std::vector<ReparseOutcome> Reparse(Connection& c, const std::vector<int64_t>& ids);

}  // namespace desk
