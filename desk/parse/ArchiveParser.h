#pragma once
// Reads one archive into rows of the declared tables. Pure with respect to the
// database: the store writes what this returns.
#include <cstdint>
#include <string>
#include <vector>

#include "parse/Tables.h"
#include "reader/ArchiveReader.h"

namespace desk {

struct MemberProblem {
    std::string member;
    std::string error;
};

struct ParsedArchive {
    std::string path;
    std::string sha256;
    uint64_t fileSize = 0;
    Row archive{TableNamed("archives")};  // facts; the store adds id, file and sha256
    std::vector<Row> rows;                // rows of the per-archive tables
    std::vector<MemberProblem> problems;  // members not read, with the reason
};

// Refused archives throw ArchiveError with the reason: not a zip, damaged,
// not a Pelmo report. Member-level trouble ends up in problems.
ParsedArchive ParseArchive(const std::string& path, const ArchiveLimits& limits = {});

// The part after the reader: members already read, for tests with tables of lines.
// members: name and bytes of each member that was read.
struct ReadMember {
    MemberInfo info;
    std::string bytes;
    uint16_t dosDate = 0, dosTime = 0;
};
void ParseMembers(const std::vector<ReadMember>& members, ParsedArchive& out);

}  // namespace desk
