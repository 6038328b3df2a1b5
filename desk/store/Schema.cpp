/*
 * Builds the SQLite schema text from the table declarations returned by AllTables() and brings a
 * connection's database to kSchemaVersion. The version is kept in the desk_schema table.
 * PrepareSchema only checks a read-only connection. On a writable connection it creates the schema
 * in a database with no tables, or migrates an older one step by step through kMigrations. It then
 * adds any newly declared columns. All writes run inside one Transaction that is committed only at
 * the end, so a throw leaves the database as it was.
 */
#include "store/Schema.h"

#include <algorithm>
#include <functional>

namespace desk {

namespace {

// One step from version i+1 to i+2 per entry: kMigrations[0] takes a version 1
// database to version 2, and so on. Version 1 is the first schema.
const std::vector<std::function<void(Connection&)>> kMigrations = {};

// Counts every table, including desk_schema itself. A count of zero tells an empty new file apart
// from a database made by something else.
int TableCount(Connection& c)
{
    Statement s(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
    s.Step();
    return int(s.Int(0));
}

bool HasVersionTable(Connection& c)
{
    Statement s(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'desk_schema'");
    s.Step();
    return s.Int(0) > 0;
}

// MAX gives one number however many rows desk_schema holds. An empty table yields NULL, which is
// treated as having no version.
int StoredVersion(Connection& c)
{
    Statement s(c, "SELECT MAX(version) FROM desk_schema");
    if (!s.Step() || s.IsNull(0)) throw DbError("the database has no schema version; it was not made by pelmo-desk");
    return int(s.Int(0));
}

// Columns declared after a database was made are added to it, NULL in the
// rows already there: an additive change needs no new schema version.
void AddDeclaredColumns(Connection& c)
{
    for (const Table& t : AllTables()) {
        std::vector<std::string> have;
        // table_info gives one row per existing column, and column 1 of that row is the column's
        // name.
        Statement s(c, "PRAGMA table_info(" + std::string(t.name) + ")");
        while (s.Step()) have.push_back(s.Text(1));
        // No rows means the table does not exist in this database. It is skipped, not created, so
        // only tables that already exist gain columns.
        if (have.empty()) continue;
        for (const Column& col : t.columns)
            if (std::find(have.begin(), have.end(), col.name) == have.end())
                c.Exec("ALTER TABLE " + std::string(t.name) + " ADD COLUMN " + col.name + " " + TypeName(col.type));
    }
}

}  // namespace

// Constraints are chosen by name: archives.id becomes the primary key, and archives.sha256 is NOT
// NULL UNIQUE. Any column named archive_id references archives with ON DELETE CASCADE. A table
// with archive_id also gets an index named <table>_archive, and each declared index column gets
// one named <table>_<column>.
std::string SchemaSql()
{
    std::string sql = "CREATE TABLE desk_schema (version INTEGER NOT NULL);\n";
    for (const Table& t : AllTables()) {
        sql += "CREATE TABLE " + std::string(t.name) + " (\n";
        for (size_t i = 0; i < t.columns.size(); ++i) {
            const Column& col = t.columns[i];
            sql += "  " + std::string(col.name) + " " + TypeName(col.type);
            if (std::string(t.name) == "archives" && std::string(col.name) == "id") sql += " PRIMARY KEY";
            if (std::string(t.name) == "archives" && std::string(col.name) == "sha256") sql += " NOT NULL UNIQUE";
            if (std::string(col.name) == "archive_id") sql += " NOT NULL REFERENCES archives(id) ON DELETE CASCADE";
            // Puts a comma after every column but the last; a table with columns a and b gives "a
            // ..,\n" then "b ..\n".
            sql += i + 1 < t.columns.size() ? ",\n" : "\n";
        }
        sql += ");\n";
        if (t.ColumnIndex("archive_id") >= 0)
            sql += "CREATE INDEX " + std::string(t.name) + "_archive ON " + t.name + " (archive_id);\n";
        for (const char* ix : t.indexes)
            sql += "CREATE INDEX " + std::string(t.name) + "_" + ix + " ON " + t.name + " (" + ix + ");\n";
    }
    return sql;
}

void PrepareSchema(Connection& c)
{
    // Accepts 1 through kSchemaVersion. With kSchemaVersion 2, a stored 3 throws the newer-version
    // message, and a stored 0 throws the unknown-version one.
    auto check = [&](int version) {
        if (version > kSchemaVersion)
            throw DbError("the database has schema version " + std::to_string(version) +
                          ", made by a newer pelmo-desk; this one knows versions up to " +
                          std::to_string(kSchemaVersion) + " and will not misread it");
        if (version < 1) throw DbError("the database has an unknown schema version " + std::to_string(version));
    };
    // A read-only connection writes nothing and opens no transaction. It throws unless the stored
    // version is exactly kSchemaVersion.
    if (c.Mode() == OpenMode::ReadOnly) {
        if (!HasVersionTable(c)) {
            if (TableCount(c) == 0) throw DbError("the database is empty: nothing has been ingested into it");
            throw DbError("the database was not made by pelmo-desk (it has no desk_schema table)");
        }
        const int v = StoredVersion(c);
        check(v);
        if (v != kSchemaVersion)
            throw DbError("the database has schema version " + std::to_string(v) +
                          "; open it once for writing (for example with ingest) to migrate it");
        return;
    }
    Transaction tx(c);
    if (!HasVersionTable(c)) {
        // Tables without desk_schema are refused rather than mixed with the schema.
        if (TableCount(c) != 0) throw DbError("the database was not made by pelmo-desk (it has no desk_schema table)");
        c.Exec(SchemaSql());
        c.Exec("INSERT INTO desk_schema (version) VALUES (" + std::to_string(kSchemaVersion) + ")");
        tx.Commit();
        return;
    }
    int v = StoredVersion(c);
    check(v);
    // Each pass applies kMigrations[v-1] and advances v by one. For example, a stored 1 with
    // kSchemaVersion 2 needs kMigrations[0]; when the vector has no such entry, the "no migration
    // from schema version 1" error is thrown and the transaction is rolled back.
    while (v < kSchemaVersion) {
        if (size_t(v - 1) >= kMigrations.size())
            throw DbError("no migration from schema version " + std::to_string(v));
        kMigrations[size_t(v - 1)](c);
        ++v;
        // Delete then insert keeps exactly one row, so StoredVersion reads the new version.
        c.Exec("DELETE FROM desk_schema");
        c.Exec("INSERT INTO desk_schema (version) VALUES (" + std::to_string(v) + ")");
    }
    // Also runs when no migration was needed, so declared columns are added to an up-to-date
    // database too.
    AddDeclaredColumns(c);
    tx.Commit();
}

}  // namespace desk
