#include "zip/DeflatePool.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/CrashReporter.h"
#include "platform/Text.h"

namespace pelmo::zip {

// Raw deflate of one chunk, primed with the preceding 32 KiB of the entry so
// that the chunks join into one stream that compresses like a single pass.
class Deflater {
public:
    Deflater()
    {
        std::memset(&m_z, 0, sizeof(m_z));
        if (deflateInit2(&m_z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error(L"deflateInit2 failed");
    }
    ~Deflater() { deflateEnd(&m_z); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void Run(Piece& job)
    {
        if (deflateReset(&m_z) != Z_OK) throw Error(L"deflateReset failed");
        if (!job.dict.empty() &&
            deflateSetDictionary(&m_z, job.dict.data(), uInt(job.dict.size())) != Z_OK)
            throw Error(L"deflateSetDictionary failed");
        job.output.resize(deflateBound(&m_z, uLong(job.input.size())) + 64);
        m_z.next_in = job.input.data();
        m_z.avail_in = uInt(job.input.size());
        size_t produced = 0;
        const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            m_z.next_out = job.output.data() + produced;
            m_z.avail_out = uInt(job.output.size() - produced);
            int rc = deflate(&m_z, flush);
            produced = job.output.size() - m_z.avail_out;
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) throw Error(L"deflate failed");
            if (!job.last && m_z.avail_in == 0 && m_z.avail_out != 0) break;
            job.output.resize(job.output.size() * 2);
        }
        job.output.resize(produced);
        job.crc = uint32_t(crc32(0, job.input.data(), uInt(job.input.size())));
    }

private:
    z_stream m_z;
};

DeflatePool::DeflatePool(unsigned threads, const std::function<void(unsigned)>& beforeWorkerStart,
                         std::function<void()> beforeDeflate)
    : m_beforeDeflate(std::move(beforeDeflate))
{
    unsigned n = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    // Packs with the threads that start; with none, on this thread. A
    // thread that cannot start raises here, and nothing that started is
    // left unjoined.
    for (unsigned i = 0; i < n; ++i) {
        try {
            if (beforeWorkerStart) beforeWorkerStart(i);
            m_workers.emplace_back([this] { WorkerMain(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

DeflatePool::~DeflatePool()
{
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_stopping = true;
    }
    m_workCv.notify_all();
    for (auto& t : m_workers) t.join();
}

// A worker's whole life runs inside a fault scope and a guard: a hardware
// fault while deflating fails its job, and so the packing step; anything
// that escapes the loop ends the worker and fails the writer, never the
// process. Every worker is joined before the writer goes.
void DeflatePool::WorkerMain()
{
    try {
        FaultScope faults;
        WorkerLoop();
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (!m_workerFailure) m_workerFailure = std::current_exception();
        }
        m_doneCv.notify_all();
    }
}

void DeflatePool::WorkerLoop()
{
    std::unique_ptr<Deflater> deflater;
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mu);
            m_workCv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) return;
            job = m_queue.front();
            m_queue.pop_front();
        }
        try {
            if (m_beforeDeflate) m_beforeDeflate();
            if (!deflater) deflater = std::make_unique<Deflater>();
            for (Piece& piece : job->pieces) deflater->Run(piece);
        } catch (...) {
            job->error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m_mu);
            job->done = true;
        }
        m_doneCv.notify_all();
    }
}

void DeflatePool::Submit(Job* job)
{
    if (m_workers.empty()) {
        // No worker: deflated here, as a worker would.
        if (!m_ownDeflater) m_ownDeflater = std::make_unique<Deflater>();
        for (Piece& piece : job->pieces) m_ownDeflater->Run(piece);
        job->done = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_queue.push_back(job);
    }
    m_workCv.notify_one();
}

void DeflatePool::Wait(Job* job)
{
    {
        std::unique_lock<std::mutex> lock(m_mu);
        m_doneCv.wait(lock, [this, job] { return job->done || m_workerFailure; });
        if (!job->done) std::rethrow_exception(m_workerFailure);
    }
    if (job->error) std::rethrow_exception(job->error);
}

}  // namespace pelmo::zip
