#include "parse/ArchiveParser.h"

#include <ctime>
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

const MemberParser kParsers[] = {
    {"Pelmo_Debug_Info.txt", Encoding::Detect, ParseMainReport},
    {"RunInfo.txt", Encoding::Detect, ParseRunInfo},
    {"Signatures.txt", Encoding::Detect, ParseSignatures},
    {"Processes.txt", Encoding::Detect, ParseProcesses},
    {"FilesInfo.txt", Encoding::Detect, ParseFilesInfo},
    {"uninstall.txt", Encoding::Detect, ParseUninstall},
    {"dnsGetinfo.txt", Encoding::Detect, ParseDnsInfo},
    {"task.txt", Encoding::Detect, ParseTasks},
    {"SystemInfo.txt", Encoding::Detect, ParseSystemInfo},
};

const MemberParser* ParserFor(const std::string& name)
{
    for (const MemberParser& p : kParsers)
        if (Lower(name) == Lower(p.name)) return &p;
    return nullptr;
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && Lower(s.substr(s.size() - suffix.size())) == Lower(suffix);
}

// libzip turns the DOS date and time into seconds through the local time zone;
// turning them back the same way gives the fields as the archive holds them.
DateTime MemberTime(int64_t t)
{
    const std::time_t tt = std::time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return {buf, DaysFromCivil(tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday))};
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

}  // namespace

void ParseMembers(const std::vector<ReadMember>& members, ParsedArchive& out)
{
    for (const ReadMember& m : members) {
        const MemberParser* p = ParserFor(m.info.name);
        if (!p) continue;
        const DecodedText text = DecodeLines(m.bytes, p->encoding);
        ParseContext ctx(out.rows, out.archive, m.info.name);
        p->parse(text, ctx);
        ctx.Finish(text);
    }
    MergeProcesses(out.rows);
}

ParsedArchive ParseArchive(const std::string& path, const ArchiveLimits& limits)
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
    bool report = false;
    for (const MemberInfo& m : reader.Members())
        if (m.nameProblem.empty() && (Lower(m.name) == "pelmo_debug_info.txt" || Lower(m.name) == "runinfo.txt"))
            report = true;
    if (!report) throw ArchiveError("not a Pelmo report (no Pelmo_Debug_Info.txt or RunInfo.txt)");

    std::vector<ReadMember> read;
    for (const MemberInfo& m : reader.Members()) {
        Row& row = out.rows.emplace_back(TableNamed("members"));
        row.Set("name", m.name).Set("size", int64_t(m.size)).Set("packed_size", int64_t(m.packedSize))
            .Set("crc32", int64_t(m.crc32));
        if (m.mtime > 0) {
            const DateTime t = MemberTime(m.mtime);
            row.Set("modified", t.text).Set("modified_day", t.day);
        }
        std::string problem = m.nameProblem;
        const bool parsed = ParserFor(m.name) != nullptr;
        if (problem.empty()) {
            MemberData data = reader.Read(m, parsed);
            if (!data.ok) problem = data.error;
            else if (parsed) read.push_back({m, std::move(data.bytes)});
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
    ParseMembers(read, out);
    return out;
}

}  // namespace desk
