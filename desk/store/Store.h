#pragma once
// Writes parsed archives into the database. Each archive is all or nothing: it
// is stored under a savepoint of its own inside the caller's transaction (a
// batch of archives), or in a transaction of its own when none is open. An
// archive is stored once, by its SHA-256: the unique key decides between
// writers (ON CONFLICT), so two processes storing it at once store it once.
#include <map>
#include <memory>
#include <string>

#include "parse/ArchiveParser.h"
#include "store/Database.h"

namespace desk {

enum class StoreResult { Stored, AlreadyKnown };

class Store {
public:
    explicit Store(Connection& c);
    // Stores the archive and its rows, all or nothing; an archive whose SHA-256
    // is already present (also one another process stored meanwhile) is left alone.
    StoreResult Add(const ParsedArchive& a, int64_t* id = nullptr);
    // Records a refused archive.
    void AddRefused(const std::string& file, const std::string& sha256, const std::string& error);
    // The id of the archive with this SHA-256, or 0.
    int64_t IdOf(const std::string& sha256);

private:
    Statement& ArchiveInsert();
    RowWriter& WriterFor(const Table& t);
    Connection& c_;
    const Table* archives_;
    std::unique_ptr<Statement> archiveInsert_;
    std::map<const Table*, std::unique_ptr<RowWriter>> writers_;
};

std::string UtcNowText();

}  // namespace desk
