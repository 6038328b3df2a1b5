#pragma once
// What changed from one archive to another of the same machine, section by
// section, with rows matched by their natural keys.
#include <cstdint>
#include <string>
#include <vector>

#include "store/Database.h"

namespace desk {

struct Change {
    std::string section;
    std::string change;  // added, removed, changed
    std::string key;
    std::string before;  // empty for added
    std::string after;   // empty for removed
};

// ruleSet names the findings compared (RunRules' CheckResult::ruleSet).
std::vector<Change> DiffArchives(Connection& c, int64_t a, int64_t b, const std::string& ruleSet);
// The section names in their order.
std::vector<std::string> DiffSections();

}  // namespace desk
