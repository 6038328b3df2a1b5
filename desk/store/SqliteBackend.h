#pragma once
// The SQLite backend: a database file (or one in memory) of this machine.
#include <memory>
#include <string>

#include "store/Database.h"

namespace desk {

std::unique_ptr<Connection> OpenSqlite(const std::string& path, OpenMode mode);

}  // namespace desk
