/*
 * Stores parsed archives through one connection, each inside an AllOrNothing scope that is
 * committed only on the paths that reach Commit. Add and Replace write the archive's own row with
 * SQL, then hand its table rows and member problems to WriteRows. WriteRows queues them on
 * per-table row writers cached in writers_, then flushes them together or discards them. The
 * archives insert statement is prepared once and reused, and refusals go into ingest_errors
 * through the same writer cache.
 */
#include "store/Store.h"

#include <algorithm>
#include <ctime>

namespace desk {

// Gives UTC wall-clock time as "YYYY-MM-DD HH:MM:SS", 19 characters, which fits the 32-character
// buffer; gmtime_r fills a local tm rather than shared static storage.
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

Statement& Store::ArchiveInsert()
{
    // The statement is prepared on first use and kept. Columns go in table order, so for columns
    // id, sha256, file the text becomes "(sha256, file) VALUES (?, ?)". DO NOTHING makes an
    // existing sha256 yield no row, so Step returns false.
    if (!archiveInsert_) {
        // Every column but the identity id, which the database gives.
        std::string cols, marks;
        for (size_t i = 1; i < archives_->columns.size(); ++i) {
            cols += (cols.empty() ? "" : ", ") + std::string(archives_->columns[i].name);
            marks += marks.empty() ? "?" : ", ?";
        }
        archiveInsert_ = std::make_unique<Statement>(
            c_, "INSERT INTO archives (" + cols + ") VALUES (" + marks + ") ON CONFLICT (sha256) DO NOTHING RETURNING id");
    }
    return *archiveInsert_;
}

RowWriter& Store::WriterFor(const Table& t)
{
    // There is one writer per table, keyed by the Table's address. Its columns are the table's in
    // order, so callers must pass values in that order.
    auto& slot = writers_[&t];
    if (!slot) {
        std::vector<std::string> cols;
        for (const Column& col : t.columns) cols.push_back(col.name);
        slot = c_.Writer(t.name, cols);
    }
    return *slot;
}

std::optional<std::string> Store::RefusedBefore(const std::string& sha256)
{
    // An empty hash is answered without running a query.
    if (sha256.empty()) return std::nullopt;
    // Only archive-level refusals (member NULL) recorded by this parser version count, and the
    // newest one wins.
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
    // Returns 0 when no archive has this hash.
    return s.Step() ? s.Int(0) : 0;
}

// The archive's rows under `id` and its members' problems, through the row
// writers; nothing of them is left queued when one fails.
void Store::WriteRows(const ParsedArchive& a, const Value& id)
{
    // Only writers this archive touched are flushed or discarded, so a failure leaves other
    // tables' queues alone.
    std::vector<RowWriter*> used;
    try {
        // archiveId fills the row's archive_id column without copying the row.
        std::vector<const Value*> values;
        auto insert = [&](const Row& r, const Value* archiveId) {
            RowWriter& w = WriterFor(*r.table);
            if (std::find(used.begin(), used.end(), &w) == used.end()) used.push_back(&w);
            // The index is -1 when no id is given, so problem rows keep all their own values.
            const int idColumn = archiveId ? r.table->ColumnIndex("archive_id") : -1;
            values.resize(r.values.size());
            // The values vector is reused for every row and holds pointers, so each row must
            // outlive the Flush below.
            for (size_t i = 0; i < r.values.size(); ++i) values[i] = int(i) == idColumn ? archiveId : &r.values[i];
            w.Add(values);
        };
        for (const Row& r : a.rows) insert(r, &id);
        const std::string now = UtcNowText();
        std::vector<Row> errors;
        errors.reserve(a.problems.size());  // the writers hold pointers into these rows until Flush
        for (const MemberProblem& p : a.problems) {
            Row& e = errors.emplace_back(TableNamed("ingest_errors"));
            e.Set("file", a.path).Set("sha256", a.sha256).Set("member", p.member).Set("error", p.error).Set("at", now);
            e.Set("parser_version", int64_t(kParserVersion));
            insert(e, nullptr);
        }
        // Nothing is flushed until every row of the archive is queued.
        for (RowWriter* w : used) w->Flush();
    } catch (...) {
        // Drops whatever is still queued on each writer used, then rethrows so the caller's
        // AllOrNothing rolls back.
        for (RowWriter* w : used) w->Discard();
        throw;
    }
}

StoreResult Store::Add(const ParsedArchive& a, int64_t* idOut)
{
    AllOrNothing write(c_);
    // Fast path: a known hash commits the empty scope and reports the existing id.
    if (int64_t known = IdOf(a.sha256)) {
        if (idOut) *idOut = known;
        write.Commit();
        return StoreResult::AlreadyKnown;
    }
    Row archive = a.archive;
    // The id stays null; the binding loop below starts at column 1 anyway, matching the
    // statement's column list.
    archive.Set("id", std::monostate{});
    archive.Set("sha256", a.sha256);
    archive.Set("file", a.path);
    archive.Set("file_size", int64_t(a.fileSize));
    archive.Set("ingested_at", UtcNowText());
    archive.Set("complete", int64_t(a.problems.empty() ? 1 : 0));
    archive.Set("parser_version", int64_t(kParserVersion));
    Value id;
    {
        Statement& s = ArchiveInsert();
        s.Reset();
        // Column i binds to parameter i, because the statement lists columns from index 1 and
        // parameters count from 1.
        for (size_t i = 1; i < archive.values.size(); ++i) s.BindRef(int(i), archive.values[i]);
        const bool stored = s.Step();
        if (stored) id = s.Int(0);
        // Reset again so the cached statement holds no pending step while IdOf and the row writers
        // run.
        s.Reset();
        if (!stored) {  // another writer stored it since IdOf looked
            const int64_t known = IdOf(a.sha256);
            write.Commit();
            if (idOut) *idOut = known;
            return StoreResult::AlreadyKnown;
        }
    }
    // At this point id holds an int64_t, which std::get reads back below.
    WriteRows(a, id);
    write.Commit();
    if (idOut) *idOut = std::get<int64_t>(id);
    return StoreResult::Stored;
}

void Store::Replace(int64_t id, const ParsedArchive& a)
{
    AllOrNothing write(c_);
    const Value idValue = id;
    // Every table with an archive_id column loses this archive's rows; the archives row itself is
    // updated, not deleted.
    for (const Table& t : AllTables())
        if (t.ColumnIndex("archive_id") >= 0) {
            Statement del(c_, "DELETE FROM " + std::string(t.name) + " WHERE archive_id = ?");
            del.Bind(1, id);
            del.Step();
        }
    {
        // Member-level problems go, while archive-level refusals (member NULL) stay.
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
        // The identity, hash, file, size and ingest time keep their stored values.
        if (name == "id" || name == "sha256" || name == "file" || name == "file_size" || name == "ingested_at") continue;
        set += (set.empty() ? "" : ", ") + name + " = ?";
        values.push_back(&archive.values[i]);
    }
    Statement up(c_, "UPDATE archives SET " + set + " WHERE id = ?");
    for (size_t i = 0; i < values.size(); ++i) up.Bind(int(i + 1), *values[i]);
    // The id is the last parameter, after all the SET values.
    up.Bind(int(values.size() + 1), id);
    up.Step();
    // idValue is the same id as a Value, which WriteRows writes into each archive_id column.
    WriteRows(a, idValue);
    write.Commit();
}

void Store::AddRefused(const std::string& file, const std::string& sha256, const std::string& error)
{
    AllOrNothing write(c_);
    Row e(TableNamed("ingest_errors"));
    e.Set("file", file).Set("error", error).Set("at", UtcNowText()).Set("parser_version", int64_t(kParserVersion));
    // An empty hash leaves the sha256 column as the Row had it.
    if (!sha256.empty()) e.Set("sha256", sha256);
    RowWriter& w = WriterFor(*e.table);
    try {
        std::vector<const Value*> values;
        for (const Value& v : e.values) values.push_back(&v);
        w.Add(values);
        // The row is flushed at once, because it lives only in this call and the writer holds
        // pointers into it.
        w.Flush();
    } catch (...) {
        // Leaves nothing of this row queued for a later flush.
        w.Discard();
        throw;
    }
    write.Commit();
}

}  // namespace desk
