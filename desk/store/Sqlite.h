#pragma once
// Small RAII holders for an SQLite connection and its prepared statements.
// Every failure throws DbError with SQLite's message.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parse/Tables.h"

struct sqlite3;
struct sqlite3_stmt;

namespace desk {

class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class OpenMode { ReadWrite, ReadOnly, Memory };

class Connection {
public:
    // Opens (and for ReadWrite creates) the database; sets WAL and a busy timeout.
    Connection(const std::string& path, OpenMode mode, int busyTimeoutMs = 60000);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Exec(const std::string& sql);
    sqlite3* Handle() const { return db_; }
    int64_t LastInsertId() const;
    OpenMode Mode() const { return mode_; }
    // True while a transaction is open on this connection.
    bool InTransaction() const;
    // The database file's path, empty for a database in memory.
    std::string FilePath() const;

private:
    sqlite3* db_ = nullptr;
    OpenMode mode_;
};

class Statement {
public:
    Statement(Connection& c, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int i, const Value& v);  // 1-based; text is copied
    // As Bind, but text is not copied: v must live until the statement is reset.
    Statement& BindRef(int i, const Value& v);
    // Steps once: true while a row is ready.
    bool Step();
    void Reset();
    int ColumnCount() const;
    std::string ColumnName(int i) const;
    Value Column(int i) const;
    int64_t Int(int i) const;
    std::string Text(int i) const;  // "" for NULL
    bool IsNull(int i) const;
    bool ReadOnly() const;

private:
    sqlite3_stmt* st_ = nullptr;
    Connection& c_;
};

// A transaction that rolls back unless committed. BEGIN IMMEDIATE takes the
// write lock at once, so two writers queue on the busy timeout instead of failing
// half-way.
class Transaction {
public:
    explicit Transaction(Connection& c);
    ~Transaction();
    void Commit();

private:
    Connection& c_;
    bool done_ = false;
};

// A savepoint inside the open transaction: released when done, and otherwise
// rolled back to, so a failure undoes only the work since it was taken while
// the work before it stays in the transaction.
class Savepoint {
public:
    explicit Savepoint(Connection& c);
    ~Savepoint();
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    void Release();

private:
    Connection& c_;
    bool done_ = false;
};

// Work that is all or nothing wherever it runs: under a savepoint inside the
// open transaction, or in a transaction of its own when none is open. Kept by
// Commit, undone otherwise.
class AllOrNothing {
public:
    explicit AllOrNothing(Connection& c);
    void Commit();

private:
    std::optional<Transaction> own_;
    std::optional<Savepoint> point_;
};

// Text of a value for output: NULL gives "", reals without trailing zeros.
std::string ValueText(const Value& v);

}  // namespace desk
