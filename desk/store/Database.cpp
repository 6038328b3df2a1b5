/*
 * Picks the backend for a target and holds the code both backends share: typed reads of column
 * values, scoped transactions and savepoints that undo their work unless committed or released,
 * and the text forms of values. These helpers call only through Connection and StatementImpl, so
 * they act alike on SQLite and PostgreSQL.
 */
#include "store/Database.h"

#include <cstdio>

#include "store/PostgresBackend.h"
#include "store/SqliteBackend.h"

namespace desk {

bool IsPostgresTarget(const std::string& target)
{
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Connection> OpenDatabase(const std::string& target, OpenMode mode)
{
    if (mode != OpenMode::Memory && IsPostgresTarget(target)) return OpenPostgres(target, mode);
    return OpenSqlite(target, mode);
}

int64_t Statement::Int(int i) const
{
    const Value v = Column(i);
    if (auto* n = std::get_if<int64_t>(&v)) return *n;
    // Reals are truncated toward zero (2.9 gives 2). Text is read by strtoll from its leading
    // digits ("12ab" gives 12, "ab" gives 0). NULL gives 0.
    if (auto* d = std::get_if<double>(&v)) return int64_t(*d);
    if (auto* t = std::get_if<std::string>(&v)) return std::strtoll(t->c_str(), nullptr, 10);
    return 0;
}

std::string Statement::Text(int i) const { return ValueText(Column(i)); }

Transaction::Transaction(Connection& c, TxKind kind) : c_(c) { c_.Begin(kind); }
Transaction::~Transaction()
{
    // A destructor must not throw, so a failed rollback is swallowed.
    if (!done_) {
        try {
            c_.Rollback();
        } catch (...) {
        }
    }
}
void Transaction::Commit()
{
    c_.Commit();
    // done_ is set only after Commit returns, so a commit that throws still leaves the rollback to
    // the destructor.
    done_ = true;
}

Savepoint::Savepoint(Connection& c) : c_(c) { c_.Exec("SAVEPOINT one"); }
Savepoint::~Savepoint()
{
    if (!done_) {
        try {
            c_.Exec("ROLLBACK TO SAVEPOINT one");
            // ROLLBACK TO leaves the savepoint in place, so it is released too.
            c_.Exec("RELEASE SAVEPOINT one");
        } catch (...) {
        }
    }
}
void Savepoint::Release()
{
    c_.Exec("RELEASE SAVEPOINT one");
    done_ = true;
}

AllOrNothing::AllOrNothing(Connection& c)
{
    // Exactly one of the two is engaged, and Commit finishes whichever it is.
    if (c.InTransaction()) point_.emplace(c);
    else own_.emplace(c);
}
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
        std::snprintf(buf, sizeof buf, "%.15g", *d);
        return buf;
    }
    return std::get<std::string>(v);
}

std::string RealSqlText(double d)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    std::string s = buf;
    // 3 gives "3.0" and 1e+20 gives "1.0e+20"; 0.5 is kept as it is.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";  // not for inf/nan
    else if (s.find('.') == std::string::npos && s.find('e') != std::string::npos) s.insert(s.find('e'), ".0");
    return s;
}

}  // namespace desk
