/*
 * Implements the Connection, StatementImpl and RowWriter interfaces on SQLite, reached through
 * OpenSqlite. Opening a connection replaces LOWER and UPPER with UTF-8-aware versions and makes
 * LIKE case-sensitive. It sets up WAL for writers and installs an authorizer. Begin(ReadOnly)
 * raises the readOnlyTx_ flag and turns on query_only. While that flag is up or the connection is
 * ReadOnly, the authorizer and SqliteStatement refuse anything that could write. End lowers the
 * flag before COMMIT or ROLLBACK. SqliteWriter inserts rows one at a time through a reused
 * prepared INSERT.
 */
#include "store/SqliteBackend.h"

#include <locale.h>
#include <sqlite3.h>
#include <wctype.h>

#include <cstring>
#include <mutex>

namespace desk {

namespace {

// LOWER() and UPPER() over every letter, not only ASCII: the case mapping of
// the C library's C.UTF-8 locale, which a PostgreSQL database of ctype C.UTF-8
// uses too, so a rule's LOWER() gives one result on both backends.
locale_t Utf8Locale()
{
    // Created once and kept for the process. If the locale is missing, newlocale returns null and
    // MapCase then maps only ASCII.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return loc;
}

// Decodes one UTF-8 sequence at a time, maps its code point and re-encodes it. For example, bytes
// C3 89 decode to (0x03<<6)|0x09 = 0xC9, which lowers to 0xE9, which is written back as C3 A9.
std::string MapCase(const unsigned char* s, int n, bool upper)
{
    std::string out;
    out.reserve(size_t(n));
    const locale_t loc = Utf8Locale();
    for (int i = 0; i < n;) {
        unsigned char b = s[i];
        uint32_t cp = 0;
        int len = 1;
        if (b < 0x80) cp = b;
        else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, len = 2;
        else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, len = 3;
        else if ((b & 0xF8) == 0xF0) cp = b & 0x07, len = 4;
        else len = 0;
        // A sequence cut off by the end of the input is also invalid.
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Only the lead byte is copied and decoding restarts at the next byte, so a broken
        // sequence does not swallow the valid text after it.
        if (!ok) {  // not UTF-8: the byte as it is
            out += char(b);
            ++i;
            continue;
        }
        // ASCII is shifted by 32 without the locale, so it maps the same even when loc is null.
        if (cp < 0x80) cp = uint32_t(upper ? (cp >= 'a' && cp <= 'z' ? cp - 32 : cp) : (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        else if (loc) cp = uint32_t(upper ? towupper_l(wint_t(cp), loc) : towlower_l(wint_t(cp), loc));
        // The output length follows the mapped code point, which can differ from the input
        // sequence's length.
        if (cp < 0x80) out += char(cp);
        else if (cp < 0x800) out += char(0xC0 | (cp >> 6)), out += char(0x80 | (cp & 0x3F));
        else if (cp < 0x10000)
            out += char(0xE0 | (cp >> 12)), out += char(0x80 | ((cp >> 6) & 0x3F)), out += char(0x80 | (cp & 0x3F));
        else
            out += char(0xF0 | (cp >> 18)), out += char(0x80 | ((cp >> 12) & 0x3F)), out += char(0x80 | ((cp >> 6) & 0x3F)),
                out += char(0x80 | (cp & 0x3F));
        i += len;
    }
    return out;
}

// The user-data pointer only selects the direction: non-null means UPPER, and it is never
// dereferenced.
void CaseFunction(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    // NULL in gives NULL out, as the built-in functions do.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const unsigned char* s = sqlite3_value_text(argv[0]);
    // The byte count is read after the text call, so it measures the UTF-8 text.
    const int n = sqlite3_value_bytes(argv[0]);
    const bool upper = sqlite3_user_data(ctx) != nullptr;
    const std::string out = MapCase(s, n, upper);
    // out is local, so SQLite must copy it.
    sqlite3_result_text(ctx, out.data(), int(out.size()), SQLITE_TRANSIENT);
}

// What a read-only statement may do: read tables and call functions, and
// nothing else (no ATTACH, no PRAGMA that sets, no load_extension).
int ReadOnlyAuthorizer(void* self, int action, const char* a, const char*, const char*, const char*);

class SqliteStatement;

class SqliteConnection : public Connection {
public:
    SqliteConnection(const std::string& path, OpenMode mode, int busyTimeoutMs = 60000);
    ~SqliteConnection() override
    {
        if (db_) sqlite3_close(db_);
    }
    Dialect Kind() const override { return Dialect::Sqlite; }
    std::string Target() const override { return path_; }
    void Exec(const std::string& sql) override
    {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            throw DbError(msg);
        }
    }
    std::unique_ptr<StatementImpl> Prepare(const std::string& sql) override;
    std::unique_ptr<RowWriter> Writer(const std::string& table, const std::vector<std::string>& columns) override;
    // A read-only transaction uses a deferred BEGIN that takes no write lock, and it guards
    // against writes with query_only and the authorizer. A writing transaction takes the write
    // lock at once.
    void Begin(TxKind kind) override
    {
        if (kind == TxKind::ReadOnly) {
            Exec("BEGIN");
            if (mode_ != OpenMode::ReadOnly) Exec("PRAGMA query_only = ON");
            readOnlyTx_ = true;
        } else {
            Exec("BEGIN IMMEDIATE");
        }
    }
    void Commit() override { End("COMMIT"); }
    void Rollback() override { End("ROLLBACK"); }
    bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }
    bool HasTable(const std::string& name) override;
    int TableCount() override;
    // Turns foreign-key enforcement off while loading and back on afterward.
    void Loading(bool on) override { Exec(on ? "PRAGMA foreign_keys = OFF" : "PRAGMA foreign_keys = ON"); }
    std::unique_ptr<Connection> OpenAnother(OpenMode mode) const override
    {
        // An in-memory database belongs to its one connection, so no other connection can reach
        // it.
        if (mode_ == OpenMode::Memory) throw DbError("a database in memory has no second connection");
        // The new connection gets the default busy timeout, not this one's.
        return std::make_unique<SqliteConnection>(path_, mode);
    }
    sqlite3* Handle() const { return db_; }
    bool ReadOnlyNow() const { return mode_ == OpenMode::ReadOnly || readOnlyTx_; }

private:
    void End(const char* sql)
    {
        const bool was = readOnlyTx_;
        readOnlyTx_ = false;
        if (was && mode_ != OpenMode::ReadOnly) {
            try {
                Exec("PRAGMA query_only = OFF");
            } catch (...) {
            }
        }
        Exec(sql);
    }
    sqlite3* db_ = nullptr;
    std::string path_;
    bool readOnlyTx_ = false;
};

// SQLite calls this while preparing each statement, once per action, with the connection as self.
// It restricts nothing unless ReadOnlyNow is true.
int ReadOnlyAuthorizer(void* self, int action, const char* a, const char*, const char*, const char*)
{
    auto* c = static_cast<SqliteConnection*>(self);
    if (!c->ReadOnlyNow()) return SQLITE_OK;
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_FUNCTION:
        // Functions are allowed except load_extension and writefile; a is the function's name.
        return a && (std::strcmp(a, "load_extension") == 0 || std::strcmp(a, "writefile") == 0) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA: {
        // Pragmas that only report; a pragma that sets something is refused.
        static const char* const reports[] = {"integrity_check", "quick_check", "table_info", "table_xinfo",
                                              "index_list", "index_info", "foreign_key_list", "foreign_key_check",
                                              "table_list"};
        for (const char* r : reports)
            if (a && std::strcmp(a, r) == 0) return SQLITE_OK;
        return SQLITE_DENY;
    }
    case SQLITE_TRANSACTION: return SQLITE_OK;  // the read-only transaction's own BEGIN and COMMIT
    // Everything else is denied: INSERT, UPDATE, DELETE, CREATE, ATTACH and the rest.
    default: return SQLITE_DENY;
    }
}

SqliteConnection::SqliteConnection(const std::string& path, OpenMode mode, int busyTimeoutMs) : path_(path)
{
    // mode_ belongs to the base Connection, so it is assigned here rather than in the initializer
    // list.
    mode_ = mode;
    // SQLite's memory statistics take a global lock on every allocation; nothing
    // here reads them. Only possible before SQLite starts, so once, first.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    int flags = SQLITE_OPEN_NOMUTEX;
    std::string name = path;
    if (mode == OpenMode::ReadOnly) flags |= SQLITE_OPEN_READONLY;
    else flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // Clearing path_ makes Target() empty for an in-memory database.
    if (mode == OpenMode::Memory) name = ":memory:", path_.clear();
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError("cannot open the database " + path + ": " + msg);
    }
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    try {
        Exec("PRAGMA foreign_keys = ON");
        // LIKE as PostgreSQL has it: case-sensitive, so a rule matches alike on both.
        Exec("PRAGMA case_sensitive_like = ON");
        for (const char* fn : {"lower", "upper"}) {
            // this stands only as a non-null flag for UPPER; LOWER gets nullptr.
            void* upper = std::strcmp(fn, "upper") == 0 ? this : nullptr;
            // Registered under the built-in names with one argument, these replace lower() and
            // upper() for this connection.
            if (sqlite3_create_function_v2(db_, fn, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, upper,
                                           CaseFunction, nullptr, nullptr, nullptr) != SQLITE_OK)
                throw DbError(sqlite3_errmsg(db_));
        }
        if (mode == OpenMode::ReadWrite) {
            // Switching a new file to WAL needs it alone for a moment: another
            // process making the same file at once is waited for, not failed.
            for (int tries = 0;; ++tries) {
                try {
                    Exec("PRAGMA journal_mode = WAL");
                    break;
                } catch (const DbError&) {
                    if (tries >= 200 || sqlite3_errcode(db_) != SQLITE_BUSY) throw;
                    sqlite3_sleep(50);
                }
            }
            Exec("PRAGMA synchronous = NORMAL");
            // Each archive's commit touches index pages all over the file: a larger
            // cache and fewer checkpoints keep them from being read and written again
            // and again. Both are bounded: 32 MiB of cache, a WAL of about 64 MiB.
            Exec("PRAGMA cache_size = -32768");
            Exec("PRAGMA wal_autocheckpoint = 16384");
        }
        sqlite3_set_authorizer(db_, ReadOnlyAuthorizer, this);
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

bool SqliteConnection::HasTable(const std::string& name)
{
    Statement s(*this, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    s.Bind(1, name);
    s.Step();
    return s.Int(0) > 0;
}

int SqliteConnection::TableCount()
{
    Statement s(*this, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
    s.Step();
    return int(s.Int(0));
}

class SqliteStatement : public StatementImpl {
public:
    SqliteStatement(SqliteConnection& c, const std::string& sql) : c_(c)
    {
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(c.Handle(), sql.c_str(), int(sql.size()), &st_, &tail) != SQLITE_OK)
            throw DbError(sqlite3_errmsg(c.Handle()));
        if (!st_) throw DbError("an empty statement");
        for (; tail && *tail; ++tail)
            if (*tail != ' ' && *tail != '\n' && *tail != '\r' && *tail != '\t' && *tail != ';') {
                sqlite3_finalize(st_);
                st_ = nullptr;
                throw DbError("only one statement is allowed");
            }
        // A read-only connection refuses a statement that would write, before it runs.
        if (c.ReadOnlyNow() && !sqlite3_stmt_readonly(st_)) {
            sqlite3_finalize(st_);
            st_ = nullptr;
            throw DbError("a read-only query may not change the database");
        }
    }
    ~SqliteStatement() override { sqlite3_finalize(st_); }

    // With copy false, text is bound without a copy and must outlive the step that uses it.
    void Bind(int i, const Value& v, bool copy) override
    {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(v)) rc = sqlite3_bind_null(st_, i);
        else if (auto* n = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(st_, i, *n);
        else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(st_, i, *d);
        else {
            const std::string& s = std::get<std::string>(v);
            rc = sqlite3_bind_text(st_, i, s.data(), int(s.size()), copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
        }
        if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(c_.Handle()));
    }
    bool Step() override
    {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw DbError(sqlite3_errmsg(c_.Handle()));
    }
    void Reset() override
    {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    int ColumnCount() const override { return sqlite3_column_count(st_); }
    // SQLite reports the largest parameter index, so "?3" alone counts as 3.
    int ParameterCount() const override { return sqlite3_bind_parameter_count(st_); }
    std::string ColumnName(int i) const override
    {
        const char* n = sqlite3_column_name(st_, i);
        return n ? n : "";
    }
    Value Column(int i) const override
    {
        switch (sqlite3_column_type(st_, i)) {
        case SQLITE_INTEGER: return int64_t(sqlite3_column_int64(st_, i));
        case SQLITE_FLOAT: return sqlite3_column_double(st_, i);
        case SQLITE_NULL: return std::monostate{};
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
            return std::string(p ? p : "", size_t(sqlite3_column_bytes(st_, i)));
        }
        }
    }

private:
    sqlite3_stmt* st_ = nullptr;
    SqliteConnection& c_;
};

std::unique_ptr<StatementImpl> SqliteConnection::Prepare(const std::string& sql)
{
    return std::make_unique<SqliteStatement>(*this, sql);
}

// In process, a row costs no round trip: each is inserted as it comes.
class SqliteWriter : public RowWriter {
public:
    // The INSERT is prepared once and reused for every row.
    SqliteWriter(SqliteConnection& c, const std::string& sql) : st_(c, sql) {}
    void Add(const std::vector<const Value*>& values) override
    {
        // The first reset clears state left by an earlier Add that threw after binding or
        // stepping.
        st_.Reset();
        // Parameters are 1-based, so values[0] binds to ?1. The values are bound without copying,
        // which is valid only during this call.
        for (size_t i = 0; i < values.size(); ++i) st_.Bind(int(i + 1), *values[i], false);
        st_.Step();
        // Clearing the bindings leaves the statement holding no pointer into the caller's values
        // once Add returns.
        st_.Reset();  // before the row's text goes
    }
    // Each row is already inserted by Add, so Flush has nothing left to send.
    void Flush() override {}
    void Discard() override {}

private:
    SqliteStatement st_;
};

// Columns {a, b} on table t give "INSERT INTO t (a, b) VALUES (?, ?)". Names are inserted as
// given, without quoting.
std::unique_ptr<RowWriter> SqliteConnection::Writer(const std::string& table, const std::vector<std::string>& columns)
{
    std::string cols, marks;
    for (const std::string& c : columns) {
        cols += (cols.empty() ? "" : ", ") + c;
        marks += marks.empty() ? "?" : ", ?";
    }
    return std::make_unique<SqliteWriter>(*this, "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")");
}

}  // namespace

// Opens with the default busy timeout of 60000 ms.
std::unique_ptr<Connection> OpenSqlite(const std::string& path, OpenMode mode)
{
    return std::make_unique<SqliteConnection>(path, mode);
}

}  // namespace desk
