#pragma once
// Writes parsed archives into the database. Each archive is all or nothing: it
// is stored under a savepoint of its own inside the caller's transaction (a
// batch of archives), or in a transaction of its own when none is open. An
// archive is stored once, by its SHA-256: the unique key decides between
// writers (ON CONFLICT), so two processes storing it at once store it once.
#include <map>
#include <memory>
#include <optional>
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
    // Puts a parse of the stored archive `id` (read again from its file) in
    // place of its rows, all or nothing; its id, file and ingest time stay.
    // Its findings go with its old rows: check makes them anew.
    void Replace(int64_t id, const ParsedArchive& a);
    // Records a refused archive.
    void AddRefused(const std::string& file, const std::string& sha256, const std::string& error);
    // Why an archive with this SHA-256 was refused by this version of the
    // parsers; nothing when it was not.
    std::optional<std::string> RefusedBefore(const std::string& sha256);
    // The id of the archive with this SHA-256, or 0.
    int64_t IdOf(const std::string& sha256);

private:
    Statement& ArchiveInsert();
    RowWriter& WriterFor(const Table& t);
    void WriteRows(const ParsedArchive& a, const Value& id);
    Connection& c_;
    const Table* archives_;
    std::unique_ptr<Statement> archiveInsert_;
    std::map<const Table*, std::unique_ptr<RowWriter>> writers_;
};

std::string UtcNowText();

}  // namespace desk
