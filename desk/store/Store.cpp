#include "store/Store.h"

#include <ctime>

namespace desk {

std::string UtcNowText()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

Store::Store(Connection& c) : c_(c) {}

Statement& Store::InsertFor(const Table& t)
{
    auto& slot = inserts_[&t];
    if (!slot) {
        std::string cols, marks;
        for (size_t i = 0; i < t.columns.size(); ++i) {
            cols += (i ? ", " : "") + std::string(t.columns[i].name);
            marks += i ? ", ?" : "?";
        }
        slot = std::make_unique<Statement>(c_, "INSERT INTO " + std::string(t.name) + " (" + cols + ") VALUES (" + marks + ")");
    }
    return *slot;
}

std::optional<std::string> Store::RefusedBefore(const std::string& sha256)
{
    if (sha256.empty()) return std::nullopt;
    Statement s(c_, "SELECT error FROM ingest_errors WHERE sha256 = ? AND member IS NULL AND parser_version = ? "
                    "ORDER BY at DESC");
    s.Bind(1, sha256).Bind(2, int64_t(kParserVersion));
    if (!s.Step()) return std::nullopt;
    return s.Text(0);
}

int64_t Store::IdOf(const std::string& sha256)
{
    Statement s(c_, "SELECT id FROM archives WHERE sha256 = ?");
    s.Bind(1, sha256);
    return s.Step() ? s.Int(0) : 0;
}

StoreResult Store::Add(const ParsedArchive& a, int64_t* idOut)
{
    AllOrNothing write(c_);
    if (int64_t known = IdOf(a.sha256)) {
        if (idOut) *idOut = known;
        write.Commit();
        return StoreResult::AlreadyKnown;
    }
    Row archive = a.archive;
    archive.Set("id", std::monostate{});
    archive.Set("sha256", a.sha256);
    archive.Set("file", a.path);
    archive.Set("file_size", int64_t(a.fileSize));
    archive.Set("ingested_at", UtcNowText());
    archive.Set("complete", int64_t(a.problems.empty() ? 1 : 0));
    archive.Set("parser_version", int64_t(kParserVersion));
    // archiveId, when given, fills the row's archive_id column without copying the row.
    auto insert = [&](const Row& r, const Value* archiveId) {
        Statement& s = InsertFor(*r.table);
        s.Reset();
        const int idColumn = archiveId ? r.table->ColumnIndex("archive_id") : -1;
        for (size_t i = 0; i < r.values.size(); ++i) s.BindRef(int(i + 1), int(i) == idColumn ? *archiveId : r.values[i]);
        s.Step();
        s.Reset();  // before the row's text goes
    };
    insert(archive, nullptr);
    const Value id = c_.LastInsertId();
    for (const Row& r : a.rows) insert(r, &id);
    const std::string now = UtcNowText();
    for (const MemberProblem& p : a.problems) {
        Row e(TableNamed("ingest_errors"));
        e.Set("file", a.path).Set("sha256", a.sha256).Set("member", p.member).Set("error", p.error).Set("at", now);
        e.Set("parser_version", int64_t(kParserVersion));
        insert(e, nullptr);
    }
    write.Commit();
    if (idOut) *idOut = std::get<int64_t>(id);
    return StoreResult::Stored;
}

void Store::Replace(int64_t id, const ParsedArchive& a)
{
    AllOrNothing write(c_);
    const Value idValue = id;
    for (const Table& t : AllTables())
        if (t.ColumnIndex("archive_id") >= 0) {
            Statement del(c_, "DELETE FROM " + std::string(t.name) + " WHERE archive_id = ?");
            del.Bind(1, id);
            del.Step();
        }
    {
        Statement del(c_, "DELETE FROM ingest_errors WHERE sha256 = ? AND member IS NOT NULL");
        del.Bind(1, a.sha256);
        del.Step();
    }
    // The archive's own row: every column the parsers set, and the ones that follow from them.
    Row archive = a.archive;
    archive.Set("complete", int64_t(a.problems.empty() ? 1 : 0));
    archive.Set("parser_version", int64_t(kParserVersion));
    std::string set;
    std::vector<const Value*> values;
    for (size_t i = 0; i < archive.table->columns.size(); ++i) {
        const std::string name = archive.table->columns[i].name;
        if (name == "id" || name == "sha256" || name == "file" || name == "file_size" || name == "ingested_at") continue;
        set += (set.empty() ? "" : ", ") + name + " = ?";
        values.push_back(&archive.values[i]);
    }
    Statement up(c_, "UPDATE archives SET " + set + " WHERE id = ?");
    for (size_t i = 0; i < values.size(); ++i) up.Bind(int(i + 1), *values[i]);
    up.Bind(int(values.size() + 1), id);
    up.Step();
    for (const Row& r : a.rows) {
        Statement& s = InsertFor(*r.table);
        s.Reset();
        const int idColumn = r.table->ColumnIndex("archive_id");
        for (size_t i = 0; i < r.values.size(); ++i) s.BindRef(int(i + 1), int(i) == idColumn ? idValue : r.values[i]);
        s.Step();
        s.Reset();
    }
    const std::string now = UtcNowText();
    for (const MemberProblem& p : a.problems) {
        Row e(TableNamed("ingest_errors"));
        e.Set("file", a.path).Set("sha256", a.sha256).Set("member", p.member).Set("error", p.error).Set("at", now);
        e.Set("parser_version", int64_t(kParserVersion));
        Statement& s = InsertFor(*e.table);
        s.Reset();
        for (size_t i = 0; i < e.values.size(); ++i) s.Bind(int(i + 1), e.values[i]);
        s.Step();
        s.Reset();
    }
    write.Commit();
}

void Store::AddRefused(const std::string& file, const std::string& sha256, const std::string& error)
{
    AllOrNothing write(c_);
    Row e(TableNamed("ingest_errors"));
    e.Set("file", file).Set("error", error).Set("at", UtcNowText()).Set("parser_version", int64_t(kParserVersion));
    if (!sha256.empty()) e.Set("sha256", sha256);
    Statement& s = InsertFor(*e.table);
    s.Reset();
    for (size_t i = 0; i < e.values.size(); ++i) s.Bind(int(i + 1), e.values[i]);
    s.Step();
    s.Reset();
    write.Commit();
}

}  // namespace desk
