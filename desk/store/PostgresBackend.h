#pragma once
// The PostgreSQL backend, through libpq: a team's database on a server.
#include <memory>
#include <string>

#include "store/Database.h"

namespace desk {

// uri: postgresql://[user[:password]@][host][:port][/dbname][?param=value...]
std::unique_ptr<Connection> OpenPostgres(const std::string& uri, OpenMode mode);

// The SQL with each "?" turned into PostgreSQL's "$n" (n counted left to
// right, "?N" kept as number N), outside quotes and comments.
std::string PostgresPlaceholders(const std::string& sql, int* count = nullptr);

}  // namespace desk
