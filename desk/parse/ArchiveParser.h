#pragma once
// Reads one archive into rows of the declared tables. Pure with respect to the
// database: the store writes what this returns.
#include <cstdint>
#include <string>
#include <vector>

#include "parse/Tables.h"
#include "reader/ArchiveReader.h"

namespace desk {

// The version of the parsers. Raised whenever a member is read differently, so
// that `reparse` knows which stored archives an upgrade would read anew and a
// refusal is remembered only for the parsers that refused.
constexpr int kParserVersion = 2;

// How much one archive may cost, whatever it holds. Past a bound the member
// is taken in part and the reason is kept with the archive's problems.
struct ParseBounds {
    size_t maxLinesPerMember = 100000;
    size_t maxRowsPerMember = 100000;
    size_t maxRowsPerArchive = 250000;
    size_t maxTextBytesPerArchive = 32u << 20;  // UTF-8 text of the parsed members, together
};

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
    std::vector<MemberProblem> problems;  // members not read or taken in part, with the reason
};

// Refused archives throw ArchiveError with the reason: not a zip, damaged,
// not a Pelmo report. Member-level trouble ends up in problems.
ParsedArchive ParseArchive(const std::string& path, const ArchiveLimits& limits = {}, const ParseBounds& bounds = {});

// The part after the reader: members already read, for tests with tables of lines.
// members: name and bytes of each member that was read. They are parsed in the
// order the parsers need (the run record first), whatever order they come in.
struct ReadMember {
    MemberInfo info;
    std::string bytes;
};
void ParseMembers(const std::vector<ReadMember>& members, ParsedArchive& out, const ParseBounds& bounds = {});

// The folder a report was zipped again under ("Pelmo_Debug_Info/"), with its
// slash, when every member lies under one such folder; "" otherwise.
std::string CommonFolder(const std::vector<MemberInfo>& members);

}  // namespace desk
