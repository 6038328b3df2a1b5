// The worker threads that deflate an archive's entries in chunks. Jobs are
// handed in in archive order and waited for in that order, so the archive
// is the same byte for byte whatever the number of threads; with no thread
// at all, a job is deflated on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pelmo::zip {

// One chunk of one entry.
struct Piece {
    size_t entry = 0;
    bool first = false;
    bool last = false;
    std::vector<unsigned char> input;
    std::vector<unsigned char> dict;
    std::vector<unsigned char> output;
    uint32_t crc = 0;
};

// The unit of work of a worker: one chunk of a large file, or the whole of
// several small files, so that thread hand-overs stay few.
struct Job {
    std::vector<Piece> pieces;
    size_t inputBytes = 0;
    bool done = false;
    std::exception_ptr error;
};

class Deflater;

class DeflatePool {
public:
    // Starts up to threads workers (0: one per processor). beforeWorkerStart
    // is called before worker i is started; what it raises, as a thread that
    // cannot start, leaves the pool with the workers started so far.
    // beforeDeflate is called on a worker before each job.
    DeflatePool(unsigned threads, const std::function<void(unsigned)>& beforeWorkerStart,
                std::function<void()> beforeDeflate);
    // Stops and joins every worker.
    ~DeflatePool();
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    size_t Workers() const { return m_workers.size(); }
    // Hands job to the workers; without any, deflates it here.
    void Submit(Job* job);
    // Waits until job is done; raises what ended a worker, or what the job
    // failed with.
    void Wait(Job* job);

private:
    void WorkerMain();
    void WorkerLoop();

    std::function<void()> m_beforeDeflate;
    std::mutex m_mu;
    std::condition_variable m_workCv;
    std::condition_variable m_doneCv;
    std::deque<Job*> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
    // What ended a worker outside any job; the writer then fails.
    std::exception_ptr m_workerFailure;
    // Deflates on the caller's thread when no worker could be started.
    std::unique_ptr<Deflater> m_ownDeflater;
};

}  // namespace pelmo::zip
