/*
 * Maps the Connection interface onto libpq. PgConnection owns one server connection, PgStatement
 * is a named prepared statement on it, and PgWriter batches a table's rows into one COPY.
 * Statements and writers hold a reference to their connection and send through its handle, so they
 * must not outlive it; its Check turns every failed result into DbError. PostgresPlaceholders
 * rewrites "?" placeholders into libpq's numbered form before each statement is prepared.
 * Statements run in single-row mode, fetching one row per Step, and are drained before the
 * connection takes another command.
 */
#include "store/PostgresBackend.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstring>

namespace desk {

// Copies the SQL, turning each "?" outside quotes and comments into "$n". A bare "?" takes one
// more than the highest number seen so far, and "?n" keeps n. For example, "a = ? AND b = ?5 AND c
// = ?" becomes "a = $1 AND b = $5 AND c = $6", with *count set to 6.
std::string PostgresPlaceholders(const std::string& sql, int* count)
{
    std::string out;
    out.reserve(sql.size() + 16);
    int highest = 0;
    for (size_t i = 0; i < sql.size();) {
        const char ch = sql[i];
        if (ch == '\'' || ch == '"') {  // a literal or a quoted name, '' and "" inside
            size_t j = i + 1;
            for (; j < sql.size(); ++j)
                if (sql[j] == ch) {
                    // A doubled quote is an escaped one, so the scan goes on past it.
                    if (j + 1 < sql.size() && sql[j + 1] == ch) ++j;
                    else break;
                }
            // An unclosed quote runs to the end of the text, not past it.
            j = std::min(j + 1, sql.size());
            out.append(sql, i, j - i);
            i = j;
        } else if (ch == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            // A line comment is copied up to its newline, so a "?" inside it stays as it is.
            size_t j = sql.find('\n', i);
            j = j == std::string::npos ? sql.size() : j;
            out.append(sql, i, j - i);
            i = j;
        } else if (ch == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            size_t j = sql.find("*/", i + 2);
            // An unclosed block comment takes the rest of the text.
            j = j == std::string::npos ? sql.size() : j + 2;
            out.append(sql, i, j - i);
            i = j;
        } else if (ch == '?') {
            size_t j = i + 1;
            while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
            int n = j > i + 1 ? std::atoi(sql.substr(i + 1, j - i - 1).c_str()) : highest + 1;
            highest = std::max(highest, n);
            out += "$" + std::to_string(n);
            i = j;
        } else {
            out += ch;
            ++i;
        }
    }
    // count may be null when the caller does not need it.
    if (count) *count = highest;
    return out;
}

namespace {

struct ResultFree {
    // Lets Result free each PGresult with PQclear however its scope ends.
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// The URI without its password, for messages.
std::string Redacted(const std::string& uri)
{
    const size_t scheme = uri.find("://");
    const size_t at = uri.find('@');
    if (scheme == std::string::npos || at == std::string::npos) return uri;
    const size_t colon = uri.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return uri;
    return uri.substr(0, colon) + ":***" + uri.substr(at);
}

// Doubles each double quote inside the name: a"b gives "a""b".
std::string Quoted(const std::string& name)
{
    std::string out = "\"";
    for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

class PgConnection : public Connection {
public:
    PgConnection(const std::string& uri, OpenMode mode) : uri_(uri)
    {
        mode_ = mode;
        conn_ = PQconnectdb(uri.c_str());
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = conn_ ? PQerrorMessage(conn_) : "out of memory";
            while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
            PQfinish(conn_);
            conn_ = nullptr;
            throw DbError("cannot open the database " + Redacted(uri) + ": " + msg);
        }
        // Notices from the server are dropped instead of being printed by libpq's default handler.
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
        Exec("SET client_encoding = 'UTF8'");
        Exec("SET client_min_messages = warning");
        // From then on every transaction of a ReadOnly connection refuses writes, including one
        // opened with a plain BEGIN.
        if (mode == OpenMode::ReadOnly) Exec("SET default_transaction_read_only = on");
    }
    ~PgConnection() override { PQfinish(conn_); }

    Dialect Kind() const override { return Dialect::Postgres; }
    std::string Target() const override { return Redacted(uri_); }
    void Exec(const std::string& sql) override
    {
        Result r(PQexec(conn_, sql.c_str()));
        Check(r.get());
    }
    std::unique_ptr<StatementImpl> Prepare(const std::string& sql) override;
    std::unique_ptr<RowWriter> Writer(const std::string& table, const std::vector<std::string>& columns) override;
    void Begin(TxKind kind) override
    {
        if (kind == TxKind::Write) return Exec("BEGIN");
        Exec("BEGIN TRANSACTION READ ONLY");
        const std::string role = ReaderRole();
        // SET LOCAL lasts only until the transaction ends, so the role switch is undone on commit
        // or rollback.
        if (!role.empty()) Exec("SET LOCAL ROLE " + Quoted(role));
    }
    void Commit() override { Exec("COMMIT"); }
    void Rollback() override { Exec("ROLLBACK"); }
    // Any status but idle counts, so a failed transaction awaiting rollback, a command still
    // running, or a broken connection all give true.
    bool InTransaction() const override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }
    bool HasTable(const std::string& name) override
    {
        // Only tables in the current schema count.
        Statement s(*this, "SELECT COUNT(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND tablename = ?");
        s.Bind(1, name);
        s.Step();
        return s.Int(0) > 0;
    }
    int TableCount() override
    {
        Statement s(*this, "SELECT COUNT(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema()");
        s.Step();
        return int(s.Int(0));
    }
    std::unique_ptr<Connection> OpenAnother(OpenMode mode) const override
    {
        return std::make_unique<PgConnection>(uri_, mode);
    }
    void Loading(bool) override {}

    PGconn* Handle() const { return conn_; }
    // The counter makes each name unique on this connection, so statements never clash; each is
    // deallocated when its statement is destroyed.
    std::string NextName() { return "desk_" + std::to_string(++statements_); }
    void Check(PGresult* r)
    {
        const auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        // Any other status, a null result included, is a failure.
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_SINGLE_TUPLE || st == PGRES_EMPTY_QUERY) return;
        std::string msg = r ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        // Strips libpq's "ERROR:  " prefix, both spaces included, leaving the server's own text.
        if (msg.rfind("ERROR:  ", 0) == 0) msg = msg.substr(8);
        throw DbError(msg.empty() ? "the server gave no answer" : msg);
    }

private:
    // The SELECT-only role of this database, "" when there is none this login
    // may take (then a READ ONLY transaction alone guards the data).
    std::string ReaderRole()
    {
        // The lookup runs once per connection, and its answer is kept even when it is "".
        if (!readerKnown_) {
            Result r(PQexec(conn_,
                            "SELECT r.rolname FROM pg_catalog.pg_roles r "
                            "WHERE r.rolname = current_database() || '_reader' "
                            "AND pg_catalog.pg_has_role(current_user, r.oid, 'MEMBER')"));
            Check(r.get());
            // A role counts only when current_user is a member of it; for a database named desk,
            // that is a role named desk_reader.
            reader_ = PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
            readerKnown_ = true;
        }
        return reader_;
    }

    PGconn* conn_ = nullptr;
    std::string uri_;
    uint64_t statements_ = 0;
    bool readerKnown_ = false;
    std::string reader_;
};

class PgStatement : public StatementImpl {
public:
    PgStatement(PgConnection& c, const std::string& sql) : c_(c), name_(c.NextName())
    {
        // No parameter types are given, so the server infers each one from how it is used.
        const std::string text = PostgresPlaceholders(sql);
        Result r(PQprepare(c.Handle(), name_.c_str(), text.c_str(), 0, nullptr));
        c.Check(r.get());
        // Describing the statement yields its parameter count and each result column's name and
        // type before any run.
        Result d(PQdescribePrepared(c.Handle(), name_.c_str()));
        c.Check(d.get());
        params_ = PQnparams(d.get());
        for (int i = 0; i < PQnfields(d.get()); ++i) {
            names_.push_back(PQfname(d.get(), i));
            types_.push_back(PQftype(d.get(), i));
        }
        values_.assign(size_t(params_), std::string());
        // Every parameter is NULL until it is bound.
        isNull_.assign(size_t(params_), true);
    }
    ~PgStatement() override
    {
        try {
            Drain();
            Result r(PQexec(c_.Handle(), ("DEALLOCATE " + name_).c_str()));
        } catch (...) {
        }
    }
    // The copy flag goes unused, because every value is copied into values_ as text.
    void Bind(int i, const Value& v, bool) override
    {
        if (i < 1 || i > params_) throw DbError("no parameter " + std::to_string(i));
        const size_t k = size_t(i - 1);
        // For NULL the old text stays in values_ but is not sent.
        isNull_[k] = std::holds_alternative<std::monostate>(v);
        if (auto* n = std::get_if<int64_t>(&v)) values_[k] = std::to_string(*n);
        else if (auto* d = std::get_if<double>(&v)) values_[k] = RealSqlText(*d);
        else if (auto* t = std::get_if<std::string>(&v)) values_[k] = *t;
    }
    bool Step() override
    {
        if (finished_) {
            row_.reset();
            return false;
        }
        if (!started_) {
            std::vector<const char*> vals(static_cast<size_t>(params_));
            for (size_t k = 0; k < vals.size(); ++k) vals[k] = isNull_[k] ? nullptr : values_[k].c_str();
            // A failed send raises libpq's connection error through Check.
            if (!PQsendQueryPrepared(c_.Handle(), name_.c_str(), params_, vals.data(), nullptr, nullptr, 0))
                c_.Check(nullptr);
            // Single-row mode returns one result per row instead of the whole set at once.
            PQsetSingleRowMode(c_.Handle());
            started_ = true;
        }
        row_.reset();
        Result r(PQgetResult(c_.Handle()));
        if (!r) {
            finished_ = true;
            return false;
        }
        // The end of the rows comes as a PGRES_TUPLES_OK result with no rows, then a null result;
        // either one ends the run.
        if (PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
            row_ = std::move(r);
            return true;
        }
        finished_ = true;
        // The remaining results are drained before Check throws, so the connection is free for the
        // next command.
        Drain();
        c_.Check(r.get());
        return false;
    }
    void Reset() override
    {
        // Drain consumes any rows not yet read, so Reset may be called mid-run.
        Drain();
        row_.reset();
        started_ = false;
        finished_ = false;
        isNull_.assign(size_t(params_), true);
    }
    int ColumnCount() const override { return int(names_.size()); }
    int ParameterCount() const override { return params_; }
    std::string ColumnName(int i) const override { return names_.at(size_t(i)); }
    Value Column(int i) const override
    {
        // Before the first Step, after the last row, or for a NULL column, the value is NULL.
        if (!row_ || PQgetisnull(row_.get(), 0, i)) return std::monostate{};
        const char* v = PQgetvalue(row_.get(), 0, i);
        switch (types_.at(size_t(i))) {
        // numeric is read as a double, so digits beyond a double's precision are lost.
        case 20: case 21: case 23: case 26: return int64_t(std::strtoll(v, nullptr, 10));  // int8, int2, int4, oid
        case 16: return int64_t(v[0] == 't' ? 1 : 0);                                     // bool
        case 700: case 701: case 1700: return std::strtod(v, nullptr);                     // float4, float8, numeric
        // Every other type comes back as its text, with the length libpq reports.
        default: return std::string(v, size_t(PQgetlength(row_.get(), 0, i)));
        }
    }

private:
    void Drain()
    {
        // Nothing is pending when no query was sent.
        if (!started_) return;
        while (PGresult* r = PQgetResult(c_.Handle())) PQclear(r);
        started_ = false;
    }
    PgConnection& c_;
    std::string name_;
    int params_ = 0;
    std::vector<std::string> names_;
    std::vector<Oid> types_;
    std::vector<std::string> values_;
    std::vector<bool> isNull_;
    Result row_;
    bool started_ = false, finished_ = false;
};

std::unique_ptr<StatementImpl> PgConnection::Prepare(const std::string& sql)
{
    return std::make_unique<PgStatement>(*this, sql);
}

// Rows gathered in COPY's text form and sent in one COPY FROM STDIN: one round
// trip for all of an archive's rows of a table, not one a row.
class PgWriter : public RowWriter {
public:
    PgWriter(PgConnection& c, const std::string& table, const std::vector<std::string>& columns) : c_(c)
    {
        std::string cols;
        for (const std::string& col : columns) cols += (cols.empty() ? "" : ", ") + col;
        copy_ = "COPY " + table + " (" + cols + ") FROM STDIN";
    }
    void Add(const std::vector<const Value*>& values) override
    {
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) buf_ += '\t';
            const Value& v = *values[i];
            // In COPY's text form, \N is NULL and fields are separated by tabs. Backslash, tab,
            // newline and carriage return inside text are escaped, so a text holding a tab is
            // written with \t in its place.
            if (std::holds_alternative<std::monostate>(v)) buf_ += "\\N";
            else if (auto* n = std::get_if<int64_t>(&v)) buf_ += std::to_string(*n);
            else if (auto* d = std::get_if<double>(&v)) buf_ += RealSqlText(*d);
            else
                for (char ch : std::get<std::string>(v)) {
                    switch (ch) {
                    case '\\': buf_ += "\\\\"; break;
                    case '\t': buf_ += "\\t"; break;
                    case '\n': buf_ += "\\n"; break;
                    case '\r': buf_ += "\\r"; break;
                    default: buf_ += ch;
                    }
                }
        }
        buf_ += '\n';
        ++rows_;
    }
    void Flush() override
    {
        // Nothing is sent when no rows were added.
        if (rows_ == 0) return;
        // The buffer keeps its capacity from archive to archive: one allocation
        // of the largest size, not a new large one for each archive.
        struct Clear {
            PgWriter& w;
            ~Clear()
            {
                w.buf_.clear();
                w.rows_ = 0;
            }
        } clear{*this};
        Result r(PQexec(c_.Handle(), copy_.c_str()));
        // Any status other than PGRES_COPY_IN means the COPY did not start, and Check throws for
        // an error result.
        if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) c_.Check(r.get());
        const bool sent = PQputCopyData(c_.Handle(), buf_.data(), int(buf_.size())) == 1;
        // Ending with an error message makes the server abort the COPY, so the result read next is
        // an error.
        PQputCopyEnd(c_.Handle(), sent ? nullptr : "the rows could not be sent");
        Result end(PQgetResult(c_.Handle()));
        while (PGresult* more = PQgetResult(c_.Handle())) PQclear(more);
        c_.Check(end.get());
    }
    void Discard() override
    {
        buf_.clear();
        rows_ = 0;
    }

private:
    PgConnection& c_;
    std::string copy_, buf_;
    size_t rows_ = 0;
};

std::unique_ptr<RowWriter> PgConnection::Writer(const std::string& table, const std::vector<std::string>& columns)
{
    return std::make_unique<PgWriter>(*this, table, columns);
}

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const std::string& uri, OpenMode mode)
{
    return std::make_unique<PgConnection>(uri, mode);
}

}  // namespace desk
