/*
 * Wraps the SQLite C API in RAII holders. Connection opens and configures a database file or an
 * in-memory one. Statement prepares exactly one SQL statement on a Connection, then binds, steps
 * and reads it. Transaction, Savepoint and AllOrNothing scope work so that it is undone unless it
 * is explicitly kept. Every SQLite failure becomes a DbError carrying SQLite's message. A
 * Statement holds a reference to its Connection and must not outlive it.
 */
#include "store/Sqlite.h"

#include <sqlite3.h>

#include <cstdio>
#include <mutex>

namespace desk {

Connection::Connection(const std::string& path, OpenMode mode, int busyTimeoutMs) : mode_(mode)
{
    // SQLite's memory statistics take a global lock on every allocation; nothing
    // here reads them. Only possible before SQLite starts, so once, first.
    static std::once_flag configured;
    // sqlite3_config works only before SQLite initializes, so it runs once, before the first open
    // in this process.
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    // NOMUTEX leaves the connection unserialized by SQLite, so each connection must be used by one
    // thread at a time.
    int flags = SQLITE_OPEN_NOMUTEX;
    std::string name = path;
    if (mode == OpenMode::ReadOnly) flags |= SQLITE_OPEN_READONLY;
    else flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // Memory is not ReadOnly, so it opens read-write and creatable under the special ":memory:"
    // name.
    if (mode == OpenMode::Memory) name = ":memory:";
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still allocate a handle that carries the message; sqlite3_close
        // accepts a null handle.
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError("cannot open the database " + path + ": " + msg);
    }
    // Lock conflicts are retried for up to busyTimeoutMs (60000 by default) before SQLITE_BUSY is
    // returned.
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    try {
        // Foreign keys are off per connection by default, and the schema's ON DELETE CASCADE
        // depends on them.
        Exec("PRAGMA foreign_keys = ON");
        if (mode == OpenMode::ReadWrite) {
            Exec("PRAGMA journal_mode = WAL");
            Exec("PRAGMA synchronous = NORMAL");
            // Each archive's commit touches index pages all over the file: a larger
            // cache and fewer checkpoints keep them from being read and written again
            // and again. Both are bounded: 32 MiB of cache, a WAL of about 64 MiB.
            Exec("PRAGMA cache_size = -32768");
            Exec("PRAGMA wal_autocheckpoint = 16384");
        }
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Connection::~Connection()
{
    if (db_) sqlite3_close(db_);
}

void Connection::Exec(const std::string& sql)
{
    char* err = nullptr;
    // sqlite3_exec runs every statement in sql in order, so multi-statement text such as
    // SchemaSql's output works here.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw DbError(msg);
    }
}

std::string Connection::FilePath() const
{
    const char* f = sqlite3_db_filename(db_, "main");
    return f ? f : "";
}

// SQLite leaves autocommit mode exactly while a BEGIN or SAVEPOINT is open.
bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

int64_t Connection::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(Connection& c, const std::string& sql) : c_(c)
{
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(c.Handle(), sql.c_str(), int(sql.size()), &st_, &tail) != SQLITE_OK)
        throw DbError(sqlite3_errmsg(c.Handle()));
    // A null statement means sql held only whitespace or comments.
    if (!st_) throw DbError("an empty statement");
    // Only spaces, tabs, newlines and semicolons may follow the first statement. "SELECT 1; " is
    // accepted, but "SELECT 1; SELECT 2" throws after the prepared statement is finalized.
    for (; tail && *tail; ++tail)
        if (*tail != ' ' && *tail != '\n' && *tail != '\r' && *tail != '\t' && *tail != ';') {
            sqlite3_finalize(st_);
            st_ = nullptr;
            throw DbError("only one statement is allowed");
        }
}

Statement::~Statement() { sqlite3_finalize(st_); }

Statement& Statement::BindRef(int i, const Value& v)
{
    if (const auto* t = std::get_if<std::string>(&v)) {
        // SQLITE_STATIC keeps SQLite pointing into t's buffer, which must stay unchanged until a
        // reset or rebind.
        if (sqlite3_bind_text(st_, i, t->data(), int(t->size()), SQLITE_STATIC) != SQLITE_OK)
            throw DbError(sqlite3_errmsg(c_.Handle()));
        return *this;
    }
    return Bind(i, v);
}

Statement& Statement::Bind(int i, const Value& v)
{
    int rc = SQLITE_OK;
    // NULL, integer and real get their own calls; everything else is text.
    if (std::holds_alternative<std::monostate>(v)) rc = sqlite3_bind_null(st_, i);
    else if (auto* n = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(st_, i, *n);
    else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(st_, i, *d);
    else {
        const std::string& s = std::get<std::string>(v);
        // SQLITE_TRANSIENT makes SQLite copy the text, so v may go away right after.
        rc = sqlite3_bind_text(st_, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(c_.Handle()));
    return *this;
}

bool Statement::Step()
{
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError(sqlite3_errmsg(c_.Handle()));
}

void Statement::Reset()
{
    // Clearing the bindings too makes each new run start with every parameter NULL rather than
    // with the previous row's values.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

int Statement::ColumnCount() const { return sqlite3_column_count(st_); }
std::string Statement::ColumnName(int i) const
{
    const char* n = sqlite3_column_name(st_, i);
    return n ? n : "";
}

Value Statement::Column(int i) const
{
    // The type is per value in the current row. Blobs fall to the default branch and are read as
    // text.
    switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER: return int64_t(sqlite3_column_int64(st_, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st_, i);
    case SQLITE_NULL: return std::monostate{};
    default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        // The length comes from column_bytes, read after column_text, so embedded zero bytes are
        // kept.
        return std::string(p ? p : "", size_t(sqlite3_column_bytes(st_, i)));
    }
    }
}

int64_t Statement::Int(int i) const { return sqlite3_column_int64(st_, i); }
std::string Statement::Text(int i) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string(p, size_t(sqlite3_column_bytes(st_, i))) : std::string();
}
bool Statement::IsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
bool Statement::ReadOnly() const { return sqlite3_stmt_readonly(st_) != 0; }

// Takes the write lock at once; see the class comment.
Transaction::Transaction(Connection& c) : c_(c) { c_.Exec("BEGIN IMMEDIATE"); }
Transaction::~Transaction()
{
    if (!done_) {
        // Rollback errors are swallowed, because a throw from a destructor during unwinding would
        // terminate.
        try {
            c_.Exec("ROLLBACK");
        } catch (...) {
        }
    }
}
void Transaction::Commit()
{
    // done_ is set only after COMMIT succeeds; if COMMIT throws, the destructor still rolls back.
    c_.Exec("COMMIT");
    done_ = true;
}

// Every savepoint is named "one". ROLLBACK TO and RELEASE act on the most recent savepoint of that
// name, so nested ones unwind innermost first.
Savepoint::Savepoint(Connection& c) : c_(c) { c_.Exec("SAVEPOINT one"); }
Savepoint::~Savepoint()
{
    if (!done_) {
        try {
            // ROLLBACK TO leaves the savepoint open, so RELEASE is still needed to remove it.
            c_.Exec("ROLLBACK TO one");
            c_.Exec("RELEASE one");
        } catch (...) {
        }
    }
}
void Savepoint::Release()
{
    c_.Exec("RELEASE one");
    done_ = true;
}

AllOrNothing::AllOrNothing(Connection& c)
{
    // BEGIN fails inside an open transaction, so a savepoint is used there instead.
    if (c.InTransaction()) point_.emplace(c);
    else own_.emplace(c);
}
// Exactly one of the two is set by the constructor.
void AllOrNothing::Commit()
{
    if (point_) point_->Release();
    if (own_) own_->Commit();
}

std::string ValueText(const Value& v)
{
    if (std::holds_alternative<std::monostate>(v)) return "";
    if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (auto* d = std::get_if<double>(&v)) {
        char buf[64];
        // %.15g drops trailing zeros: 2.5 gives "2.5", 0.1 gives "0.1", and 1e20 gives "1e+20".
        std::snprintf(buf, sizeof buf, "%.15g", *d);
        return buf;
    }
    return std::get<std::string>(v);
}

}  // namespace desk
