#pragma once
// The schema, its version and its migrations. Each dialect's DDL is made from
// the one table declaration (parse/Tables.h).
#include <string>

#include "store/Database.h"

namespace desk {

constexpr int kSchemaVersion = 2;

// CREATE TABLE and CREATE INDEX statements of the current version, in the
// dialect's own types: identity ids, 64-bit integers where the declaration
// asks for them, and (SQLite) STRICT tables that refuse a value of another type.
std::string SchemaSql(Dialect d);

// Makes the schema in an empty database, migrates an older one in one
// transaction, and throws DbError with a clear message for a database of a
// newer version or one that is not a Pelmo Desk database. A read-only
// connection is only checked. Several processes may call it at once on one
// new database: one makes the schema, the others find it made.
void PrepareSchema(Connection& c);

}  // namespace desk
