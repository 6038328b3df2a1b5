#pragma once
// Ingest: archives are parsed on worker threads and stored by one writer. Each
// archive is all or nothing (a savepoint of its own) inside a short transaction
// that holds a batch of archives (at most 32, or half a second), so a crash
// loses at most the batch in hand, which the next run stores again.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/Database.h"

namespace desk {

struct IngestOutcome {
    std::string path;
    enum Kind { Ingested, Known, Partial, Refused, AlreadyRefused } kind = Ingested;
    std::string reason;  // for Partial, Refused and AlreadyRefused
    int64_t id = 0;      // the archive's id (Ingested, Known, Partial)
};

struct IngestSummary {
    size_t ingested = 0, known = 0, refused = 0, partial = 0;
    size_t alreadyRefused = 0;  // refused before by the same parsers, not read again
    std::vector<IngestOutcome> outcomes;  // in the order of the paths
};

// Expands archive and folder paths into archive files (folders are searched for
// *.zip, sorted). Throws std::runtime_error for a path that does not exist.
std::vector<std::string> ArchivePaths(const std::vector<std::string>& paths);

// progress(done, total) is called by the writer after each archive. An archive
// this version of the parsers refused before is not read again unless
// retryRefused. Archives are recorded by their absolute path.
IngestSummary Ingest(Connection& c, const std::vector<std::string>& archives, unsigned jobs,
                     const std::function<void(size_t, size_t)>& progress = {}, bool retryRefused = false);

}  // namespace desk
