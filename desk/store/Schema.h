#pragma once
// The schema, its version and its migrations. The SQL is made from the table
// declarations and kept to plain SQL, so the same schema and rules can later
// run on another SQL server.
#include <string>

#include "store/Sqlite.h"

namespace desk {

constexpr int kSchemaVersion = 1;

// CREATE TABLE and CREATE INDEX statements of the current version.
std::string SchemaSql();

// Makes the schema in an empty database, migrates an older one, and throws
// DbError with a clear message for a database of a newer version or one that
// is not a Pelmo Desk database. A read-only connection is only checked.
void PrepareSchema(Connection& c);

}  // namespace desk
