#include "analysis/Ingest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "parse/ArchiveParser.h"
#include "reader/Sha256.h"
#include "store/Store.h"

namespace desk {

namespace fs = std::filesystem;

std::vector<std::string> ArchivePaths(const std::vector<std::string>& paths)
{
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<std::string> found;
            for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_regular_file(ec)) continue;
                std::string ext = it->path().extension().string();
                for (char& ch : ext) ch = char(std::tolower(uint8_t(ch)));
                if (ext == ".zip") found.push_back(it->path().string());
            }
            std::sort(found.begin(), found.end());
            out.insert(out.end(), found.begin(), found.end());
        } else if (fs::exists(p, ec)) {
            out.push_back(p);
        } else {
            throw std::runtime_error("no such file or folder: " + p);
        }
    }
    return out;
}

namespace {

struct Job {
    size_t index = 0;
    bool known = false;
    bool refusedBefore = false;
    std::optional<ParsedArchive> parsed;
    std::string error;
    std::string sha256;
};

// A batch of archives shares one transaction, each under a savepoint of its
// own: the index pages an archive's rows touch are written to the log once a
// batch instead of once an archive. The batch is bounded in archives and in
// time, so a crash loses little and another writer waits little for the lock.
constexpr size_t kBatchArchives = 32;
constexpr auto kBatchTime = std::chrono::milliseconds(500);

}  // namespace

IngestSummary Ingest(Connection& c, const std::vector<std::string>& given, unsigned jobs,
                     const std::function<void(size_t, size_t)>& progress, bool retryRefused)
{
    std::vector<std::string> archives;
    archives.reserve(given.size());
    for (const std::string& a : given) {
        std::error_code ec;
        const fs::path abs = fs::absolute(a, ec);
        archives.push_back(ec ? a : abs.lexically_normal().string());
    }
    IngestSummary summary;
    summary.outcomes.resize(archives.size());
    Store store(c);
    jobs = std::max(1u, jobs);
    // Finished parses wait here for the writer; the bound keeps memory flat
    // however many archives there are.
    const size_t capacity = size_t(jobs) * 2;
    std::mutex m;
    std::condition_variable ready, space;
    std::map<size_t, Job> done;
    std::atomic<size_t> next{0};
    bool stop = false;
    size_t written = 0;  // the index the writer waits for

    // Each worker asks the database, read-only, whether an archive is known
    // before parsing it, so a folder ingested again costs little more than hashing.
    // Each worker has a connection of its own.
    auto worker = [&] {
        std::unique_ptr<Connection> reader;
        if (c.Mode() != OpenMode::Memory) {
            try {
                reader = c.OpenAnother(OpenMode::ReadOnly);
            } catch (const std::exception&) {
            }
        }
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= archives.size()) return;
            {
                // Stay at most `capacity` archives ahead of the writer.
                std::unique_lock lock(m);
                // (by index, so the archive the writer waits for never waits itself).
                space.wait(lock, [&] { return stop || i < written + capacity; });
                if (stop) return;
            }
            Job job;
            job.index = i;
            try {
                if (reader) {
                    job.sha256 = Sha256OfFile(archives[i]);
                    Statement q(*reader, "SELECT 1 FROM archives WHERE sha256 = ?");
                    q.Bind(1, job.sha256);
                    job.known = q.Step();
                    // A refusal is remembered for the parsers that made it.
                    if (!job.known && !retryRefused)
                        if (auto why = Store(*reader).RefusedBefore(job.sha256)) {
                            job.refusedBefore = true;
                            job.error = *why;
                        }
                }
                if (job.refusedBefore) {
                    std::lock_guard lock(m);
                    done.emplace(i, std::move(job));
                    ready.notify_all();
                    continue;
                }
                if (!job.known) job.parsed = ParseArchive(archives[i]);
            } catch (const std::exception& e) {
                job.error = e.what();
                try {
                    if (job.sha256.empty()) job.sha256 = Sha256OfFile(archives[i]);
                } catch (...) {
                }
            }
            std::lock_guard lock(m);
            done.emplace(i, std::move(job));
            ready.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(worker);
    struct LoadingMode {
        Connection& c;
        bool on;
        explicit LoadingMode(Connection& x) : c(x), on(!x.InTransaction())
        {
            if (on) c.Loading(true);
        }
        ~LoadingMode()
        {
            try {
                if (on && !c.InTransaction()) c.Loading(false);
            } catch (...) {
            }
        }
    } loading(c);

    using Clock = std::chrono::steady_clock;
    std::optional<Transaction> batch;
    Clock::time_point batchEnd;
    size_t batchCount = 0;
    auto commitBatch = [&] {
        if (batch) batch->Commit();
        batch.reset();
    };
    try {
        for (size_t i = 0; i < archives.size(); ++i) {
            Job job;
            {
                std::unique_lock lock(m);
                // The writer takes archives in order, so the output follows the paths.
                // While it waits for a slow parse, the batch is not held open past its time.
                if (batch && !ready.wait_until(lock, batchEnd, [&] { return done.count(i) > 0; })) {
                    lock.unlock();
                    commitBatch();
                    lock.lock();
                }
                ready.wait(lock, [&] { return done.count(i) > 0; });
                job = std::move(done[i]);
                done.erase(i);
                written = i + 1;
                space.notify_all();
            }
            IngestOutcome& o = summary.outcomes[i];
            o.path = archives[i];
            if (job.refusedBefore) {
                o.kind = IngestOutcome::AlreadyRefused;
                o.reason = job.error;
                ++summary.alreadyRefused;
            } else if (job.known) {
                o.kind = IngestOutcome::Known;
                o.id = store.IdOf(job.sha256);
                ++summary.known;
            } else {
                if (!batch) {
                    batch.emplace(c);
                    batchEnd = Clock::now() + kBatchTime;
                    batchCount = 0;
                }
                if (!job.parsed) {
                    o.kind = IngestOutcome::Refused;
                    o.reason = job.error;
                    store.AddRefused(archives[i], job.sha256, job.error);
                    ++summary.refused;
                } else {
                    const ParsedArchive& a = *job.parsed;
                    const StoreResult r = store.Add(a, &o.id);
                    if (r == StoreResult::AlreadyKnown) {
                        o.kind = IngestOutcome::Known;
                        ++summary.known;
                    } else if (!a.problems.empty()) {
                        o.kind = IngestOutcome::Partial;
                        for (const MemberProblem& p : a.problems)
                            o.reason += (o.reason.empty() ? "" : "; ") + p.member + ": " + p.error;
                        ++summary.partial;
                        ++summary.ingested;
                    } else {
                        ++summary.ingested;
                    }
                }
                if (++batchCount >= kBatchArchives || Clock::now() >= batchEnd) commitBatch();
            }
            if (progress) progress(i + 1, archives.size());
        }
        commitBatch();
    } catch (...) {
        // The archive that failed has rolled back to its savepoint; the archives
        // before it in the batch are whole and are kept.
        try {
            commitBatch();
        } catch (...) {
        }
        batch.reset();
        {
            std::lock_guard lock(m);
            stop = true;
            next = archives.size();
        }
        space.notify_all();
        for (auto& t : threads) t.join();
        throw;
    }
    for (auto& t : threads) t.join();
    return summary;
}

}  // namespace desk
