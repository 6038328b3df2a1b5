#pragma once
// The one interface the store, ingest, rules, diff and commands talk to, with
// an SQLite and a PostgreSQL backend behind it. A Connection is used by one
// thread at a time and holds no state shared with any other connection, so a
// server opens one per request (or keeps a pool) and a worker thread its own.
//
// SQL given to it is plain SQL with "?" placeholders, numbered left to right;
// each backend turns it into its own form. Every failure throws DbError with
// the backend's message.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parse/Tables.h"

namespace desk {

class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class OpenMode { ReadWrite, ReadOnly, Memory };
enum class Dialect { Sqlite, Postgres };

// True for a postgresql:// or postgres:// URI; anything else names an SQLite file.
bool IsPostgresTarget(const std::string& target);

// One prepared statement of a backend. Use it through Statement.
class StatementImpl {
public:
    virtual ~StatementImpl() = default;
    virtual void Bind(int i, const Value& v, bool copy) = 0;  // 1-based
    virtual bool Step() = 0;
    virtual void Reset() = 0;  // ends the run and clears the bindings
    virtual int ColumnCount() const = 0;
    virtual std::string ColumnName(int i) const = 0;
    virtual Value Column(int i) const = 0;
    virtual int ParameterCount() const = 0;
};

// Rows of one table written many at a time: SQLite inserts each as it comes
// through one prepared statement; PostgreSQL gathers them and sends them in one
// COPY at Flush. Flush before the transaction or savepoint that holds them ends.
class RowWriter {
public:
    virtual ~RowWriter() = default;
    // values in the order of the columns given to Writer; text must live until Flush.
    virtual void Add(const std::vector<const Value*>& values) = 0;
    virtual void Flush() = 0;
    // Forgets rows not yet sent (after a failure).
    virtual void Discard() = 0;
};

enum class TxKind { Write, ReadOnly };

class Connection {
public:
    virtual ~Connection() = default;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual Dialect Kind() const = 0;
    OpenMode Mode() const { return mode_; }
    // What was opened: a file path, a URI (without its password), or "" for memory.
    virtual std::string Target() const = 0;
    // Runs statements without results (several, separated by ";").
    virtual void Exec(const std::string& sql) = 0;
    virtual std::unique_ptr<StatementImpl> Prepare(const std::string& sql) = 0;
    virtual std::unique_ptr<RowWriter> Writer(const std::string& table, const std::vector<std::string>& columns) = 0;
    // A write transaction takes the write lock at once (SQLite) so two writers
    // queue instead of failing half-way. A read-only one refuses every change:
    // on PostgreSQL it runs as the database's SELECT-only role where there is one.
    virtual void Begin(TxKind kind) = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    // True while a transaction is open on this connection.
    virtual bool InTransaction() const = 0;
    // True when a table of this name exists in the database.
    virtual bool HasTable(const std::string& name) = 0;
    virtual int TableCount() = 0;
    // While loading: the store writes an archive's rows only right after the
    // archive's own row, in one unit, so SQLite's check of each child row's
    // foreign key is skipped (on again after). PostgreSQL keeps its checks.
    virtual void Loading(bool on) = 0;
    // Opens another connection to the same database (for a worker thread).
    virtual std::unique_ptr<Connection> OpenAnother(OpenMode mode) const = 0;

protected:
    OpenMode mode_ = OpenMode::ReadWrite;
};

// Opens an SQLite file (created for ReadWrite), an SQLite database in memory
// (Memory, target ignored), or a PostgreSQL database by URI.
std::unique_ptr<Connection> OpenDatabase(const std::string& target, OpenMode mode);

class Statement {
public:
    Statement(Connection& c, const std::string& sql) : impl_(c.Prepare(sql)) {}
    Statement& Bind(int i, const Value& v)  // 1-based; text is copied
    {
        impl_->Bind(i, v, true);
        return *this;
    }
    // As Bind, but text is not copied: v must live until the statement is reset.
    Statement& BindRef(int i, const Value& v)
    {
        impl_->Bind(i, v, false);
        return *this;
    }
    // Steps once: true while a row is ready.
    bool Step() { return impl_->Step(); }
    void Reset() { impl_->Reset(); }
    int ColumnCount() const { return impl_->ColumnCount(); }
    int ParameterCount() const { return impl_->ParameterCount(); }
    std::string ColumnName(int i) const { return impl_->ColumnName(i); }
    Value Column(int i) const { return impl_->Column(i); }
    int64_t Int(int i) const;
    std::string Text(int i) const;  // "" for NULL
    bool IsNull(int i) const { return std::holds_alternative<std::monostate>(Column(i)); }

private:
    std::unique_ptr<StatementImpl> impl_;
};

// A transaction that rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& c, TxKind kind = TxKind::Write);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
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
// A real as SQLite turns it into text (15 digits, at least one after the
// point): what a PostgreSQL numeric is given, so "||" prints it alike on both.
std::string RealSqlText(double d);

}  // namespace desk
