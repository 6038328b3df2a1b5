#include "parse/ArchiveParser.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sys/stat.h>

#include "parse/Fields.h"
#include "parse/Parsers.h"
#include "reader/Sha256.h"

namespace desk {

namespace {

struct MemberParser {
    const char* name;  // member name, letter case ignored
    Encoding encoding;
    void (*parse)(const DecodedText&, ParseContext&);
};

// In the order they run: the run record first, since it states without
// ambiguity what other members only state in the machine's regional format
// (the date, the bitness of Windows) and the code page task.txt is written in;
// the registry export after both, since it is read against the bitness.
const MemberParser kParsers[] = {
    {"RunInfo.txt", Encoding::Detect, ParseRunInfo},
    {"Pelmo_Debug_Info.txt", Encoding::Detect, ParseMainReport},
    {"Signatures.txt", Encoding::Detect, ParseSignatures},
    {"Processes.txt", Encoding::Detect, ParseProcesses},
    {"FilesInfo.txt", Encoding::Detect, ParseFilesInfo},
    {"uninstall.txt", Encoding::Detect, ParseUninstall},
    {"dnsGetinfo.txt", Encoding::Detect, ParseDnsInfo},
    {"task.txt", Encoding::Ansi, ParseTasks},
    {"SystemInfo.txt", Encoding::Detect, ParseSystemInfo},
};

// The parser's rank in kParsers, or -1 when the member is not parsed.
int ParserRank(const std::string& name)
{
    const std::string lower = Lower(name);
    for (size_t i = 0; i < std::size(kParsers); ++i)
        if (lower == Lower(kParsers[i].name)) return int(i);
    return -1;
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && Lower(s.substr(s.size() - suffix.size())) == Lower(suffix);
}

// The DOS date and time fields as the archive holds them: the Helper writes
// the file's last-write time in the machine's local time there. Read as
// written, never through this computer's time zone.
std::optional<DateTime> DosTime(uint16_t date, uint16_t time)
{
    const int y = 1980 + (date >> 9), mo = (date >> 5) & 15, d = date & 31;
    const int h = time >> 11, mi = (time >> 5) & 63, s = (time & 31) * 2;
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return DateTime{buf, DaysFromCivil(y, unsigned(mo), unsigned(d))};
}

// The ANSI code page of the machine, from the run record's "Code pages: ANSI 932, OEM 932".
unsigned AnsiCodePage(const std::vector<Row>& rows)
{
    for (const Row& r : rows) {
        if (r.table->name != std::string("facts")) continue;
        const auto* name = std::get_if<std::string>(&r.Get("name"));
        const auto* value = std::get_if<std::string>(&r.Get("value"));
        if (!name || !value || *name != "Code pages" || !StartsWith(*value, "ANSI ")) continue;
        unsigned cp = 0;
        if (std::sscanf(value->c_str() + 5, "%u", &cp) == 1) return cp;
    }
    return 0;
}

// The process table of the main report has CPU and memory; Processes.txt has the
// parent, user and command line. Rows of one pid become one row.
void MergeProcesses(std::vector<Row>& rows)
{
    std::map<int64_t, size_t> detailed;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].table->name == std::string("processes") && !std::holds_alternative<std::monostate>(rows[i].Get("parent_pid")))
            detailed[std::get<int64_t>(rows[i].Get("pid"))] = i;
    if (detailed.empty()) return;
    std::vector<bool> drop(rows.size(), false);
    for (size_t i = 0; i < rows.size(); ++i) {
        Row& r = rows[i];
        if (r.table->name != std::string("processes") || !std::holds_alternative<std::monostate>(r.Get("parent_pid")))
            continue;
        auto it = detailed.find(std::get<int64_t>(r.Get("pid")));
        if (it == detailed.end()) continue;
        rows[it->second].Set("cpu_percent", r.Get("cpu_percent")).Set("memory_kb", r.Get("memory_kb"));
        drop[i] = true;
    }
    std::vector<Row> kept;
    kept.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        if (!drop[i]) kept.push_back(std::move(rows[i]));
    rows = std::move(kept);
}

// What one archive has spent so far of its bounds.
struct Budget {
    const ParseBounds& bounds;
    size_t textBytes = 0;
};

// Decodes and parses one member within the bounds; the bytes are the caller's.
void ParseOne(const std::string& name, int rank, std::string_view bytes, ParsedArchive& out, Budget& budget)
{
    const MemberParser& p = kParsers[rank];
    const size_t rowsBefore = out.rows.size();
    if (rowsBefore >= budget.bounds.maxRowsPerArchive) {
        out.problems.push_back({name, "not parsed: the archive reached its bound of " +
                                          std::to_string(budget.bounds.maxRowsPerArchive) + " rows"});
        return;
    }
    TextBounds tb;
    tb.maxLines = budget.bounds.maxLinesPerMember;
    tb.maxBytes = budget.bounds.maxTextBytesPerArchive - std::min(budget.textBytes, budget.bounds.maxTextBytesPerArchive);
    const unsigned codePage = p.encoding == Encoding::Ansi ? AnsiCodePage(out.rows) : 0;
    DecodedText text = DecodeLines(bytes, p.encoding, codePage, tb);
    budget.textBytes += text.textBytes;
    const size_t maxRows = std::min(budget.bounds.maxRowsPerMember, budget.bounds.maxRowsPerArchive - rowsBefore);
    ParseContext ctx(out.rows, out.archive, name, maxRows);
    std::string bound;
    try {
        p.parse(text, ctx);
    } catch (const RowBoundReached&) {
        bound = "taken in part: more than " + std::to_string(maxRows) + " rows";
    }
    if (bound.empty() && text.stopped)
        bound = "taken in part: the first " + std::to_string(text.lines.size()) + " lines (" +
                std::to_string(text.textBytes) + " bytes of text), the bound of " +
                (text.lines.size() >= tb.maxLines ? std::to_string(tb.maxLines) + " lines"
                                                  : std::to_string(budget.bounds.maxTextBytesPerArchive) +
                                                        " bytes of text per archive") +
                " reached";
    // The lines go before the warnings row is made: only the rows stay.
    text.lines.clear();
    text.lines.shrink_to_fit();
    ctx.Finish(text);
    if (!bound.empty()) out.problems.push_back({name, bound});
}

}  // namespace

std::string CommonFolder(const std::vector<MemberInfo>& members)
{
    std::string folder;
    bool any = false;
    for (const MemberInfo& m : members) {
        if (!m.nameProblem.empty()) continue;
        if (StartsWith(m.name, "__MACOSX/")) continue;  // what the Mac's archiver adds
        const size_t slash = m.name.find('/');
        if (slash == std::string::npos || slash == 0) return "";
        const std::string first = m.name.substr(0, slash + 1);
        if (!any) folder = first;
        else if (first != folder) return "";
        any = true;
    }
    return any ? folder : "";
}

void ParseMembers(const std::vector<ReadMember>& members, ParsedArchive& out, const ParseBounds& bounds)
{
    std::vector<std::pair<int, const ReadMember*>> order;
    for (const ReadMember& m : members)
        if (int rank = ParserRank(m.info.name); rank >= 0) order.push_back({rank, &m});
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Budget budget{bounds};
    for (const auto& [rank, m] : order) ParseOne(m->info.name, rank, m->bytes, out, budget);
    MergeProcesses(out.rows);
}

ParsedArchive ParseArchive(const std::string& path, const ArchiveLimits& limits, const ParseBounds& bounds)
{
    ParsedArchive out;
    out.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw ArchiveError("cannot be read: no such file");
    if (!S_ISREG(st.st_mode)) throw ArchiveError("not a regular file");
    out.fileSize = uint64_t(st.st_size);
    try {
        out.sha256 = Sha256OfFile(path);
    } catch (const std::exception& e) {
        throw ArchiveError(e.what());
    }
    ArchiveReader reader(path, limits);
    // A report the user zipped again holds its members under one folder.
    const std::string folder = CommonFolder(reader.Members());
    auto reportName = [&](const MemberInfo& m) {
        return !folder.empty() && StartsWith(m.name, folder) ? m.name.substr(folder.size()) : m.name;
    };
    bool report = false;
    for (const MemberInfo& m : reader.Members())
        if (m.nameProblem.empty() && (Lower(reportName(m)) == "pelmo_debug_info.txt" || Lower(reportName(m)) == "runinfo.txt"))
            report = true;
    if (!report) throw ArchiveError("not a Pelmo report (no Pelmo_Debug_Info.txt or RunInfo.txt)");

    // Members the parsers read wait until the rest is listed and checked, then
    // are read one at a time in the parsers' order: only one member's bytes are
    // in memory at once.
    struct Deferred {
        int rank;
        const MemberInfo* info;
        size_t row;  // its row in members
    };
    std::vector<Deferred> deferred;
    for (const MemberInfo& m : reader.Members()) {
        const size_t rowIndex = out.rows.size();
        Row& row = out.rows.emplace_back(TableNamed("members"));
        row.Set("name", m.name).Set("size", int64_t(m.size)).Set("packed_size", int64_t(m.packedSize))
            .Set("crc32", int64_t(m.crc32));
        if (m.hasDosTime)
            if (auto t = DosTime(m.dosDate, m.dosTime)) row.Set("modified", t->text).Set("modified_day", t->day);
        std::string problem = m.nameProblem;
        const int rank = ParserRank(reportName(m));
        if (problem.empty() && rank >= 0) {
            deferred.push_back({rank, &m, rowIndex});
            continue;
        }
        if (problem.empty()) {
            MemberData data = reader.Read(m, false);
            if (!data.ok) problem = data.error;
        }
        if (!problem.empty()) {
            row.Set("problem", problem);  // before any other row is added
            out.problems.push_back({m.name, problem});
            continue;
        }
        if (EndsWithNoCase(m.name, ".dmp")) {
            Row d(TableNamed("crash_dumps"));
            d.Set("name", m.name).Set("size", int64_t(m.size));
            d.Set("modified", row.Get("modified")).Set("modified_day", row.Get("modified_day"));
            out.rows.push_back(std::move(d));  // row is not used after this
        }
    }
    std::stable_sort(deferred.begin(), deferred.end(), [](const Deferred& a, const Deferred& b) { return a.rank < b.rank; });
    Budget budget{bounds};
    for (const Deferred& d : deferred) {
        MemberData data = reader.Read(*d.info, true);
        if (!data.ok) {
            out.rows[d.row].Set("problem", data.error);
            out.problems.push_back({d.info->name, data.error});
            continue;
        }
        ParseOne(reportName(*d.info), d.rank, data.bytes, out, budget);
    }
    MergeProcesses(out.rows);
    if (reader.TrailingBytes()) {
        Row& w = out.rows.emplace_back(TableNamed("parse_warnings"));
        w.Set("member", std::string("(the archive)")).Set("count", int64_t(1));
        w.Set("example", std::to_string(reader.TrailingBytes()) + " bytes after the end of the archive, skipped");
    }
    return out;
}

}  // namespace desk
