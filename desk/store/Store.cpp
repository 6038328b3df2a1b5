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

Store::Store(Connection& c) : c_(c), archives_(&TableNamed("archives")) {}

Statement& Store::InsertFor(const Table& t)
{
    auto& slot = inserts_[&t];
    if (!slot) {
        // Every column but the archive's identity id, which the database gives.
        std::string cols, marks;
        for (size_t i = 0; i < t.columns.size(); ++i) {
            if (&t == archives_ && i == 0) continue;
            cols += (cols.empty() ? "" : ", ") + std::string(t.columns[i].name);
            marks += marks.empty() ? "?" : ", ?";
        }
        std::string sql = "INSERT INTO " + std::string(t.name) + " (" + cols + ") VALUES (" + marks + ")";
        if (&t == archives_) sql += " ON CONFLICT (sha256) DO NOTHING RETURNING id";
        slot = std::make_unique<Statement>(c_, sql);
    }
    return *slot;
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
    // archiveId, when given, fills the row's archive_id column without copying the row.
    auto insert = [&](const Row& r, const Value* archiveId) {
        Statement& s = InsertFor(*r.table);
        s.Reset();
        const int idColumn = archiveId ? r.table->ColumnIndex("archive_id") : -1;
        for (size_t i = 0; i < r.values.size(); ++i) s.BindRef(int(i + 1), int(i) == idColumn ? *archiveId : r.values[i]);
        s.Step();
        s.Reset();  // before the row's text goes
    };
    Value id;
    {
        Statement& s = InsertFor(*archives_);
        s.Reset();
        for (size_t i = 1; i < archive.values.size(); ++i) s.BindRef(int(i), archive.values[i]);
        const bool stored = s.Step();
        if (stored) id = s.Int(0);
        s.Reset();
        if (!stored) {  // another writer stored it since IdOf looked
            const int64_t known = IdOf(a.sha256);
            write.Commit();
            if (idOut) *idOut = known;
            return StoreResult::AlreadyKnown;
        }
    }
    for (const Row& r : a.rows) insert(r, &id);
    const std::string now = UtcNowText();
    for (const MemberProblem& p : a.problems) {
        Row e(TableNamed("ingest_errors"));
        e.Set("file", a.path).Set("sha256", a.sha256).Set("member", p.member).Set("error", p.error).Set("at", now);
        insert(e, nullptr);
    }
    write.Commit();
    if (idOut) *idOut = std::get<int64_t>(id);
    return StoreResult::Stored;
}

void Store::AddRefused(const std::string& file, const std::string& sha256, const std::string& error)
{
    AllOrNothing write(c_);
    Row e(TableNamed("ingest_errors"));
    e.Set("file", file).Set("error", error).Set("at", UtcNowText());
    if (!sha256.empty()) e.Set("sha256", sha256);
    Statement& s = InsertFor(*e.table);
    s.Reset();
    for (size_t i = 0; i < e.values.size(); ++i) s.Bind(int(i + 1), e.values[i]);
    s.Step();
    s.Reset();
    write.Commit();
}

}  // namespace desk
