#include "zip/ZipWriter.h"

#include "platform/HandleFiles.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/CrashReporter.h"
#include "platform/FolderWalk.h"
#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"
#include "zip/ZipCheck.h"
#include "zip/ZipFormat.h"

namespace pelmo::zip {

namespace {

constexpr uint16_t kFlagMaxCompression = 0x0002;
constexpr size_t kDictBytes = 32768;
// Files this large or larger are looked for among the earlier entries.
constexpr uint64_t kReuseMinBytes = 4096;
// Buffers of the duplicate check.
constexpr size_t kCompareBytes = 256u << 10;

std::wstring ErrorText(const wchar_t* what, const std::wstring& path)
{
    return Format(L"%ls %ls (error %lu)", what, path.c_str(), GetLastError());
}

std::wstring OpenablePath(const std::wstring& p) { return LongPath(p); }

void Put16(std::string& b, uint16_t v)
{
    b.push_back(char(v & 0xFF));
    b.push_back(char(v >> 8));
}
void Put32(std::string& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& b, uint64_t v)
{
    for (int i = 0; i < 8; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
}

// Output file with a write buffer that can patch bytes already written.
class BufferedOut {
public:
    void Open(const std::wstring& path)
    {
        m_path = path;
        DeleteFileW(OpenablePath(path).c_str());
        // Made anew, for the elevated run alone, until it is checked and moved.
        // DELETE: it is moved into place through this same handle.
        m_file.reset(CreateFileW(OpenablePath(path).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | DELETE, 0,
                                 PrivateSecurity(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!m_file) throw Error(ErrorText(L"Cannot create", path));
        // A volume without access lists (FAT32, exFAT) takes no descriptor:
        // the run goes on there, as the gather folder's record says.
        if (!MakePrivate(m_file.get()) && KeepsAccessLists(path)) throw Error(ErrorText(L"Cannot protect", path));
        m_buf.reserve(kBufBytes);
    }
    uint64_t Position() const { return m_flushed + m_buf.size(); }
    void Write(const void* data, size_t n)
    {
        const char* p = static_cast<const char*>(data);
        if (m_buf.size() + n > kBufBytes) Flush();
        if (n >= kBufBytes) {
            WriteRaw(p, n);
            m_flushed += n;
            return;
        }
        m_buf.insert(m_buf.end(), p, p + n);
    }
    void Write(const std::string& s) { Write(s.data(), s.size()); }
    // Overwrites bytes at an earlier offset.
    void Patch(uint64_t offset, const std::string& bytes)
    {
        if (offset >= m_flushed) {
            std::memcpy(m_buf.data() + (offset - m_flushed), bytes.data(), bytes.size());
            return;
        }
        Flush();
        Seek(offset);
        WriteRaw(bytes.data(), bytes.size());
        Seek(m_flushed);
    }
    void Flush()
    {
        if (m_buf.empty()) return;
        WriteRaw(m_buf.data(), m_buf.size());
        m_flushed += m_buf.size();
        m_buf.clear();
    }
    // Writes everything out and keeps the file open: it is checked, moved
    // and handed on through this handle, so no other file can take its place.
    void Commit()
    {
        Flush();
        if (!FlushFileBuffers(m_file.get())) throw Error(ErrorText(L"Cannot flush", m_path));
    }
    HANDLE Handle() const { return m_file.get(); }
    UniqueFile Take() { return std::move(m_file); }
    // Deletes the file through its handle and closes it.
    void Discard()
    {
        if (m_file) DeleteByHandle(m_file.get());
        m_file.reset();
    }
    void Close() { m_file.reset(); }
    // Reads bytes written earlier; false when the platform refuses.
    bool ReadAt(uint64_t offset, void* data, DWORD n)
    {
        Flush();
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        const bool ok = ReadFile(m_file.get(), data, n, &got, &at) && got == n;
        Seek(m_flushed);
        return ok;
    }
    // Drops everything from offset on (an entry that was left out).
    void Truncate(uint64_t offset)
    {
        Flush();
        Seek(offset);
        if (!SetEndOfFile(m_file.get())) throw Error(ErrorText(L"Cannot truncate", m_path));
        m_flushed = offset;
    }

private:
    static constexpr size_t kBufBytes = 1u << 20;
    void Seek(uint64_t offset)
    {
        LARGE_INTEGER li;
        li.QuadPart = LONGLONG(offset);
        if (!SetFilePointerEx(m_file.get(), li, nullptr, FILE_BEGIN)) throw Error(ErrorText(L"Cannot seek", m_path));
    }
    void WriteRaw(const char* p, size_t n)
    {
        if (!WriteAllBytes(m_file.get(), p, n)) throw Error(ErrorText(L"Cannot write", m_path));
    }
    std::wstring m_path;
    UniqueFile m_file;
    std::vector<char> m_buf;
    uint64_t m_flushed = 0;
};

struct SourceFile {
    std::wstring fullPath;
    std::wstring name;  // relative, '/' separated
};

struct Entry {
    std::string name;
    std::wstring wideName;
    uint16_t flags = kFlagMaxCompression;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0x21;
    uint32_t attributes = 0;
    // The extra fields both headers carry after any ZIP64 field: the exact
    // UTC times, and the name in UTF-8 where the stored name is OEM text.
    std::string extra;
    uint64_t sizeBound = 0;  // the most the entry may hold, decided at open
    uint64_t localOffset = 0;
    bool headerWritten = false;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    bool zip64Local = false;
    bool complete = false;  // every byte written and the header patched
};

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

bool IsPlainAscii(const std::wstring& name)
{
    return std::all_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x80; });
}

uint64_t FileTimeValue(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

}  // namespace

uint64_t DeflateBound(uint64_t size)
{
    // zlib's own bound for incompressible input, plus the sync marker that
    // closes each chunk but the last: 325 bytes per MiB in all.
    return size + (size >> 12) + (size >> 14) + (size >> 18) + (size >> 20) + (size >> 25) + 64;
}

bool NeedsZip64Sizes(uint64_t size) { return size >= kZip64SizeFloor || DeflateBound(size) >= kMax32; }

std::string NtfsTimesField(const FileTimes& times)
{
    std::string f;
    Put16(f, kExtraNtfs);
    Put16(f, 32);
    Put32(f, 0);  // reserved
    Put16(f, 0x0001);  // attribute tag 1: the three times
    Put16(f, 24);
    Put64(f, FileTimeValue(times.written));
    Put64(f, FileTimeValue(times.accessed));
    Put64(f, FileTimeValue(times.created));
    return f;
}

std::string UnicodePathField(const std::string& storedName, const std::wstring& name)
{
    const std::string utf8 = ToUtf8(name);
    std::string f;
    Put16(f, kExtraUnicodePath);
    Put16(f, uint16_t(std::min<size_t>(5 + utf8.size(), 0xFFFF)));
    f.push_back(char(1));  // version
    Put32(f, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(storedName.data()), uInt(storedName.size()))));
    f += utf8;
    return f;
}

bool FitsOemCodePage(const std::wstring& name)
{
    if (name.empty()) return true;
    BOOL usedDefault = FALSE;
    int n = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, name.data(), int(name.size()), nullptr, 0,
                                nullptr, &usedDefault);
    if (n <= 0 || usedDefault) return false;
    std::string oem(size_t(n), '\0');
    WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, name.data(), int(name.size()), oem.data(), n, nullptr,
                        &usedDefault);
    if (usedDefault) return false;
    int m = MultiByteToWideChar(CP_OEMCP, 0, oem.data(), n, nullptr, 0);
    std::wstring back(size_t(m > 0 ? m : 0), L'\0');
    if (m > 0) MultiByteToWideChar(CP_OEMCP, 0, oem.data(), n, back.data(), m);
    return back == name;
}

struct ZipWriter::Impl {
    WriterOptions options;
    std::wstring sidePath;
    BufferedOut out;
    std::deque<Entry> entries;
    std::vector<SkippedFile> skipped;
    std::vector<SkippedFile> passedOver;
    bool finished = false;
    // Entries by their size at open, for the reuse of identical files.
    std::unordered_map<uint64_t, std::vector<size_t>> bySize;
    int reused = 0;

    // Worker pool.
    std::mutex mu;
    std::condition_variable workCv;
    std::condition_variable doneCv;
    std::deque<Job*> queue;
    bool stopping = false;
    std::vector<std::thread> workers;
    // What ended a worker outside any job; the writer then fails.
    std::exception_ptr workerFailure;
    // Deflates on the caller's thread when no worker could be started.
    std::unique_ptr<Deflater> ownDeflater;

    // Jobs submitted and not yet written, in archive order.
    std::deque<std::unique_ptr<Job>> inflight;
    std::unique_ptr<Job> filling;
    size_t bytesInFlight = 0;

    explicit Impl(WriterOptions o) : options(o)
    {
        if (options.chunkBytes < kDictBytes) options.chunkBytes = kDictBytes;
        unsigned n = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
        // Packs with the threads that start; with none, on this thread. A
        // thread that cannot start raises here, and nothing that started is
        // left unjoined.
        for (unsigned i = 0; i < n; ++i) {
            try {
                if (options.beforeWorkerStart) options.beforeWorkerStart(i);
                workers.emplace_back([this] { WorkerMain(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    ~Impl()
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            stopping = true;
        }
        workCv.notify_all();
        for (auto& t : workers) t.join();
    }

    // A worker's whole life runs inside a fault scope and a guard: a
    // hardware fault while deflating fails its job, and so the packing step;
    // anything that escapes the loop ends the worker and fails the writer,
    // never the process. Every worker is joined before the writer goes.
    void WorkerMain()
    {
        try {
            FaultScope faults;
            WorkerLoop();
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mu);
                if (!workerFailure) workerFailure = std::current_exception();
            }
            doneCv.notify_all();
        }
    }

    void WorkerLoop()
    {
        std::unique_ptr<Deflater> deflater;
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mu);
                workCv.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping) return;
                job = queue.front();
                queue.pop_front();
            }
            try {
                if (options.beforeDeflate) options.beforeDeflate();
                if (!deflater) deflater = std::make_unique<Deflater>();
                for (Piece& piece : job->pieces) deflater->Run(piece);
            } catch (...) {
                job->error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mu);
                job->done = true;
            }
            doneCv.notify_all();
        }
    }

    static size_t Cost(size_t inputBytes) { return inputBytes * 2 + kDictBytes; }

    // Adds a piece to the job being filled; the job goes to the workers once
    // it holds a chunk's worth of input.
    void AddPiece(Piece piece)
    {
        if (!filling) filling = std::make_unique<Job>();
        filling->inputBytes += piece.input.size();
        filling->pieces.push_back(std::move(piece));
        if (filling->inputBytes >= options.chunkBytes || filling->pieces.size() >= 256) SubmitFilling();
    }

    void SubmitFilling()
    {
        if (!filling) return;
        std::unique_ptr<Job> job = std::move(filling);
        const size_t cost = Cost(job->inputBytes);
        while (!inflight.empty() &&
               (bytesInFlight + cost > options.maxBytesInFlight || inflight.size() >= 4 * workers.size() + 4))
            WriteOldest();
        bytesInFlight += cost;
        Job* raw = job.get();
        if (workers.empty()) {
            // No worker: deflated here, as a worker would.
            if (!ownDeflater) ownDeflater = std::make_unique<Deflater>();
            for (Piece& piece : raw->pieces) ownDeflater->Run(piece);
            raw->done = true;
            inflight.push_back(std::move(job));
            return;
        }
        inflight.push_back(std::move(job));
        {
            std::lock_guard<std::mutex> lock(mu);
            queue.push_back(raw);
        }
        workCv.notify_one();
    }

    void WriteOldest()
    {
        Job* job = inflight.front().get();
        {
            std::unique_lock<std::mutex> lock(mu);
            doneCv.wait(lock, [this, job] { return job->done || workerFailure; });
            if (!job->done) std::rethrow_exception(workerFailure);
        }
        if (job->error) std::rethrow_exception(job->error);
        for (const Piece& piece : job->pieces) {
            Entry& e = entries[piece.entry];
            if (piece.first) WriteLocalHeader(e);
            out.Write(piece.output.data(), piece.output.size());
            e.compressed += piece.output.size();
            e.crc = piece.first ? piece.crc
                                : uint32_t(crc32_combine(e.crc, piece.crc, z_off_t(piece.input.size())));
            e.uncompressed += piece.input.size();
            if (piece.last) {
                PatchLocalHeader(e);
                e.complete = true;
            }
        }
        bytesInFlight -= Cost(job->inputBytes);
        inflight.pop_front();
    }

    void DrainAll()
    {
        SubmitFilling();
        while (!inflight.empty()) WriteOldest();
    }

    std::string LocalHeader(const Entry& e, bool final) const
    {
        std::string h;
        Put32(h, kLocalSig);
        Put16(h, e.zip64Local ? 45 : 20);
        Put16(h, e.flags);
        Put16(h, kMethodDeflate);
        Put16(h, e.dosTime);
        Put16(h, e.dosDate);
        Put32(h, final ? e.crc : 0);
        if (e.zip64Local) {
            Put32(h, kMax32);
            Put32(h, kMax32);
        } else {
            Put32(h, final ? uint32_t(e.compressed) : 0);
            Put32(h, final ? uint32_t(e.uncompressed) : 0);
        }
        Put16(h, uint16_t(e.name.size()));
        Put16(h, uint16_t((e.zip64Local ? 20 : 0) + e.extra.size()));
        h += e.name;
        if (e.zip64Local) {
            Put16(h, 0x0001);
            Put16(h, 16);
            Put64(h, final ? e.uncompressed : 0);
            Put64(h, final ? e.compressed : 0);
        }
        h += e.extra;
        return h;
    }

    void WriteLocalHeader(Entry& e)
    {
        e.localOffset = out.Position();
        e.headerWritten = true;
        e.zip64Local = NeedsZip64Sizes(e.sizeBound);
        out.Write(LocalHeader(e, false));
    }

    void PatchLocalHeader(const Entry& e) { out.Patch(e.localOffset, LocalHeader(e, true)); }

    void WriteCentralDirectory()
    {
        const uint64_t cdStart = out.Position();
        for (const Entry& e : entries) {
            const bool bigSizes = e.zip64Local;
            const bool bigOffset = e.localOffset >= kMax32;
            std::string extra;
            if (bigSizes) {
                Put64(extra, e.uncompressed);
                Put64(extra, e.compressed);
            }
            if (bigOffset) Put64(extra, e.localOffset);
            std::string zip64;
            if (!extra.empty()) {
                Put16(zip64, 0x0001);
                Put16(zip64, uint16_t(extra.size()));
                zip64 += extra;
            }
            zip64 += e.extra;
            const uint16_t version = (bigSizes || bigOffset) ? 45 : 20;
            std::string h;
            Put32(h, kCentralSig);
            Put16(h, version);  // made by: MS-DOS attributes
            Put16(h, version);
            Put16(h, e.flags);
            Put16(h, kMethodDeflate);
            Put16(h, e.dosTime);
            Put16(h, e.dosDate);
            Put32(h, e.crc);
            Put32(h, bigSizes ? kMax32 : uint32_t(e.compressed));
            Put32(h, bigSizes ? kMax32 : uint32_t(e.uncompressed));
            Put16(h, uint16_t(e.name.size()));
            Put16(h, uint16_t(zip64.size()));
            Put16(h, 0);  // comment
            Put16(h, 0);  // disk
            Put16(h, 0);  // internal attributes
            Put32(h, e.attributes);
            Put32(h, bigOffset ? kMax32 : uint32_t(e.localOffset));
            h += e.name;
            h += zip64;
            out.Write(h);
        }
        const uint64_t cdEnd = out.Position();
        const uint64_t cdSize = cdEnd - cdStart;
        const uint64_t count = entries.size();
        const bool need64 = count >= kMaxEntries16 || cdSize >= kMax32 || cdStart >= kMax32;
        std::string t;
        if (need64) {
            Put32(t, kEnd64Sig);
            Put64(t, 44);
            Put16(t, 45);
            Put16(t, 45);
            Put32(t, 0);
            Put32(t, 0);
            Put64(t, count);
            Put64(t, count);
            Put64(t, cdSize);
            Put64(t, cdStart);
            Put32(t, kEnd64LocatorSig);
            Put32(t, 0);
            Put64(t, cdEnd);
            Put32(t, 1);
        }
        Put32(t, kEndSig);
        Put16(t, 0);
        Put16(t, 0);
        Put16(t, need64 ? 0xFFFF : uint16_t(count));
        Put16(t, need64 ? 0xFFFF : uint16_t(count));
        Put32(t, need64 ? kMax32 : uint32_t(cdSize));
        Put32(t, need64 ? kMax32 : uint32_t(cdStart));
        Put16(t, 0);
        out.Write(t);
    }

    // Files first, then each folder's tree, by name; hidden and system
    // entries and links are left out, and so are the archive and its side
    // file when they lie inside the folder.
    void Walk(const std::wstring& root, const std::wstring& skipA, const std::wstring& skipB,
              std::vector<SourceFile>& files)
    {
        WalkPolicy policy;
        policy.shape = WalkShape::FilesThenFolders;
        policy.order = WalkOrder::NameOrdinal;
        policy.hidden = WalkHidden::Skipped;
        policy.maxDepth = INT_MAX;
        WalkFolder(root, policy, [&](WalkEvent ev, const WalkEntry& e) {
            if (ev == WalkEvent::File && !SameText(e.path, skipA) && !SameText(e.path, skipB))
                files.push_back({e.path, ReplaceAllText(e.relative, L"\\", L"/")});
            if (ev == WalkEvent::Hidden)
                passedOver.push_back({e.path, L"hidden or system", SkippedFile::Kind::HiddenOrSystem, 0});
            if (ev == WalkEvent::Link) passedOver.push_back({e.path, L"a link", SkippedFile::Kind::Link, 0});
            return Walk::Continue;
        });
    }

    bool Skip(const SourceFile& f, const std::wstring& reason, SkippedFile::Kind kind, DWORD error)
    {
        skipped.push_back({f.fullPath, reason, kind, error});
        return false;
    }

    // Takes back the last entry, whose data could not be read whole: what
    // was written of it goes, so the archive holds no short entry.
    void DropLastEntry()
    {
        DrainAll();
        if (entries.back().headerWritten) out.Truncate(entries.back().localOffset);
        auto same = bySize.find(entries.back().sizeBound);
        if (same != bySize.end() && !same->second.empty() && same->second.back() == entries.size() - 1)
            same->second.pop_back();
        entries.pop_back();
    }

    BOOL Read(HANDLE h, void* buf, DWORD want, DWORD* got) const
    {
        return options.read ? options.read(h, buf, want, got) : ReadFile(h, buf, want, got, nullptr);
    }

    // Reads the whole file for its CRC-32; false when it cannot be read whole.
    bool CrcOf(HANDLE h, uint64_t size, uint32_t& crc) const
    {
        std::vector<unsigned char> buf(kCompareBytes);
        crc = uint32_t(crc32(0, nullptr, 0));
        uint64_t left = size;
        while (left > 0) {
            DWORD n = 0;
            const DWORD want = DWORD(std::min<uint64_t>(buf.size(), left));
            if (!Read(h, buf.data(), want, &n) || n != want) return false;
            crc = uint32_t(crc32(crc, buf.data(), uInt(n)));
            left -= n;
        }
        return true;
    }

    static bool Rewind(HANDLE h)
    {
        LARGE_INTEGER zero{};
        return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != FALSE;
    }

    // True when the stored stream of entry e inflates to exactly the bytes of
    // the file (read from its start).
    bool SameAsStored(const Entry& e, HANDLE h)
    {
        if (!Rewind(h)) return false;
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) return false;
        struct End {
            z_stream& z;
            ~End() { inflateEnd(&z); }
        } end{z};
        std::vector<unsigned char> packed(kCompareBytes), plain(kCompareBytes), file(kCompareBytes);
        uint64_t at = e.localOffset + LocalHeader(e, true).size();
        uint64_t packedLeft = e.compressed, plainLeft = e.uncompressed;
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (z.avail_in == 0 && packedLeft > 0) {
                const DWORD n = DWORD(std::min<uint64_t>(packed.size(), packedLeft));
                if (!out.ReadAt(at, packed.data(), n)) return false;
                at += n;
                packedLeft -= n;
                z.next_in = packed.data();
                z.avail_in = n;
            }
            z.next_out = plain.data();
            z.avail_out = uInt(plain.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) return false;
            const size_t produced = plain.size() - z.avail_out;
            if (produced > plainLeft) return false;
            size_t compared = 0;
            while (compared < produced) {
                DWORD n = 0;
                if (!Read(h, file.data(), DWORD(produced - compared), &n) || n == 0) return false;
                if (std::memcmp(file.data(), plain.data() + compared, n) != 0) return false;
                compared += n;
            }
            plainLeft -= produced;
            if (produced == 0 && z.avail_in == 0 && packedLeft == 0 && rc != Z_STREAM_END) return false;
        }
        DWORD n = 0;
        return plainLeft == 0 && Read(h, file.data(), 1, &n) && n == 0;
    }

    // Writes e with the stored stream of an earlier entry whose bytes equal
    // the file's: same size, same CRC-32, then compared byte by byte. Deflate
    // is deterministic, so the archive is byte for byte what deflating the
    // file again would have made. False, with the file rewound, when there is
    // no such entry.
    bool ReuseEarlier(HANDLE h, Entry& e)
    {
        auto same = bySize.find(e.sizeBound);
        if (same == bySize.end() || same->second.empty()) return false;
        uint32_t crc = 0;
        const bool read = CrcOf(h, e.sizeBound, crc);
        if (read) {
            for (size_t index : same->second) {
                if (!entries[index].complete) DrainAll();  // its stream and CRC come with its last piece
                const Entry& earlier = entries[index];
                if (!earlier.complete || earlier.crc != crc || earlier.uncompressed != e.sizeBound) continue;
                if (!SameAsStored(earlier, h)) continue;
                e.crc = earlier.crc;
                e.compressed = earlier.compressed;
                e.uncompressed = earlier.uncompressed;
                CopyStored(earlier, e);
                return true;
            }
        }
        if (!Rewind(h)) throw Error(L"Cannot rewind a source file");
        return false;
    }

    // Appends entry e, whose sizes and CRC are set, with the stored stream of
    // earlier.
    void CopyStored(const Entry& earlier, Entry e)
    {
        DrainAll();
        const uint64_t from = earlier.localOffset + LocalHeader(earlier, true).size();
        e.localOffset = out.Position();
        e.headerWritten = true;
        e.zip64Local = NeedsZip64Sizes(e.sizeBound);
        out.Write(LocalHeader(e, true));
        std::vector<unsigned char> buf(kCompareBytes);
        for (uint64_t done = 0; done < earlier.compressed;) {
            const DWORD n = DWORD(std::min<uint64_t>(buf.size(), earlier.compressed - done));
            if (!out.ReadAt(from + done, buf.data(), n)) throw Error(L"Cannot read back an entry to reuse it");
            out.Write(buf.data(), n);
            done += n;
        }
        e.complete = true;
        const size_t index = entries.size();
        bySize[e.sizeBound].push_back(index);
        entries.push_back(std::move(e));
        ++reused;
    }

    // An entry's name (OEM code page, else UTF-8), time and attributes;
    // false when the name is too long for the format.
    static bool MakeEntry(const std::wstring& name, const FileTimes& times, DWORD attributes, Entry& e)
    {
        e.wideName = name;
        if (FitsOemCodePage(name)) {
            int n = WideCharToMultiByte(CP_OEMCP, 0, name.data(), int(name.size()), nullptr, 0, nullptr, nullptr);
            e.name.resize(size_t(n));
            WideCharToMultiByte(CP_OEMCP, 0, name.data(), int(name.size()), e.name.data(), n, nullptr, nullptr);
        } else {
            e.name = ToUtf8(name);  // not representable in the OEM code page
            e.flags |= kFlagUtf8;
        }
        e.extra = NtfsTimesField(times);
        if (!(e.flags & kFlagUtf8) && !IsPlainAscii(name)) e.extra += UnicodePathField(e.name, name);
        // Room for the ZIP64 field and the extras within the 64 KiB the
        // headers allow.
        if (e.name.size() > 0xFFFF || e.extra.size() + 20 > 0xFFFF) return false;
        WORD date = 0, time = 0;
        if (LocalDosDateTime(times.written, date, time)) {
            e.dosDate = date;
            e.dosTime = time;
        }
        e.attributes = attributes;
        return true;
    }

    // Hands the bytes of entry index (at most cap of them) to the workers in
    // chunks, each primed with the 32 KiB before it. False when a read fails
    // part-way: the entry is taken back whole, and failedAt and error say
    // where and why.
    bool Feed(size_t index, uint64_t cap, const std::function<BOOL(void*, DWORD, DWORD*)>& read, uint64_t& failedAt,
              DWORD& error)
    {
        uint64_t readTotal = 0;
        std::vector<unsigned char> tail;
        bool first = true;
        for (;;) {
            Piece piece;
            piece.entry = index;
            piece.first = first;
            const size_t want = size_t(std::min<uint64_t>(options.chunkBytes, cap - readTotal));
            piece.input.resize(want);
            size_t got = 0;
            while (got < want) {
                DWORD n = 0;
                if (!read(piece.input.data() + got, DWORD(want - got), &n)) {
                    error = GetLastError();
                    failedAt = readTotal + got;
                    DropLastEntry();
                    return false;
                }
                if (n == 0) break;  // the source ended early: the entry holds what it had
                got += n;
            }
            piece.input.resize(got);
            readTotal += got;
            piece.last = got < want || readTotal >= cap;
            piece.dict = std::move(tail);
            if (!piece.last) {
                const size_t keep = std::min(kDictBytes, got);
                tail.assign(piece.input.end() - ptrdiff_t(keep), piece.input.end());
            }
            const bool last = piece.last;
            AddPiece(std::move(piece));
            first = false;
            if (last) return true;
        }
    }

    bool AddFile(const SourceFile& f)
    {
        // Opened once, by its exact name and without following a link; it is
        // checked through this handle and read from it.
        UniqueFile h = OpenNoFollow(f.fullPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    FILE_FLAG_SEQUENTIAL_SCAN);
        if (!h) {
            const DWORD error = GetLastError();
            return Skip(f, Format(L"cannot be opened (error %lu)", error), SkippedFile::Kind::CannotOpen, error);
        }
        FileFacts facts;
        if (ReadLinkFacts(h.get(), facts)) {
            if (IsLink(facts)) return Skip(f, L"a link is never followed", SkippedFile::Kind::Link, 0);
            if (!IsFolder(facts) && facts.links > 1)
                return Skip(f, Format(L"%lu names", facts.links), SkippedFile::Kind::HardLink, 0);
        }
        // Basic information and size only: the full record also asks for the
        // volume, which costs far more on some systems.
        FileTimes times;
        DWORD attributes = 0;
        LARGE_INTEGER size{};
        if (!QueryBasicFileInfo(h.get(), times, attributes) || !GetFileSizeEx(h.get(), &size))
            return Skip(f, Format(L"cannot be read (error %lu)", GetLastError()), SkippedFile::Kind::CannotRead,
                        GetLastError());
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;

        Entry e;
        if (!MakeEntry(f.name, times, attributes, e))
            return Skip(f, L"name too long", SkippedFile::Kind::NameTooLong, 0);
        // The entry holds what the file had when it was opened; growth while
        // it is read is left out, so sizes and CRC always match the bytes.
        const uint64_t cap = uint64_t(size.QuadPart);
        e.sizeBound = cap;
        if (options.reuseDuplicates && cap >= kReuseMinBytes && ReuseEarlier(h.get(), e)) return true;
        const size_t index = entries.size();
        entries.push_back(std::move(e));
        bySize[cap].push_back(index);

        uint64_t failedAt = 0;
        DWORD error = 0;
        if (!Feed(index, cap, [&](void* data, DWORD want, DWORD* got) { return Read(h.get(), data, want, got); },
                  failedAt, error))
            return Skip(f, Format(L"read error at offset %llu (error %lu)", static_cast<unsigned long long>(failedAt),
                                  error), SkippedFile::Kind::ReadError, error);
        return true;
    }
};

ArchiveCheckError::ArchiveCheckError(const std::wstring& entry, const std::wstring& reason)
    : Error(L"Archive check failed" + (entry.empty() ? std::wstring() : L" at " + entry) + L": " + reason),
      m_entry(entry)
{
}

ZipWriter::ZipWriter(std::wstring archivePath, WriterOptions options)
    : m_archivePath(std::move(archivePath)), m_impl(std::make_unique<Impl>(options))
{
    m_impl->sidePath = m_archivePath + L".part";
    m_impl->out.Open(m_impl->sidePath);
}

ZipWriter::~ZipWriter()
{
    if (!m_impl->finished) {
        // The side file goes through the handle that made it (the workers
        // never write to it); then the workers stop before the jobs they may
        // still hold are freed.
        m_impl->out.Discard();
        m_impl.reset();
    }
}

int ZipWriter::AddFolder(const std::wstring& root)
{
    std::vector<SourceFile> files;
    m_impl->Walk(IncludeTrailingBackslash(root), ExpandFileName(m_archivePath),
                 ExpandFileName(m_impl->sidePath), files);
    int count = 0;
    for (const SourceFile& f : files) {
        if (m_impl->AddFile(f)) ++count;
    }
    m_impl->DrainAll();
    return count;
}

const std::vector<SkippedFile>& ZipWriter::Skipped() const { return m_impl->skipped; }
int ZipWriter::Reused() const { return m_impl->reused; }
const std::vector<SkippedFile>& ZipWriter::PassedOver() const { return m_impl->passedOver; }

void ZipWriter::AddBytes(const std::wstring& name, const std::string& bytes)
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const FileTimes times{now, now, now};
    Entry e;
    if (!Impl::MakeEntry(name, times, FILE_ATTRIBUTE_ARCHIVE, e)) throw Error(L"name too long: " + name);
    e.sizeBound = bytes.size();
    const size_t index = m_impl->entries.size();
    m_impl->entries.push_back(std::move(e));
    size_t at = 0;
    uint64_t failedAt = 0;
    DWORD error = 0;
    m_impl->Feed(index, bytes.size(), [&](void* data, DWORD want, DWORD* got) {
        *got = DWORD(std::min<size_t>(want, bytes.size() - at));
        std::memcpy(data, bytes.data() + at, *got);
        at += *got;
        return TRUE;
    }, failedAt, error);
}

ZipTotals ZipWriter::Totals()
{
    m_impl->DrainAll();
    ZipTotals t;
    t.entries = m_impl->entries.size();
    t.bytesOut = m_impl->out.Position();
    t.zip64 = t.entries >= kMaxEntries16 || t.bytesOut >= kMax32;
    for (const Entry& e : m_impl->entries) {
        t.members.emplace_back(e.wideName, e.uncompressed);
        t.bytesIn += e.uncompressed;
        t.zip64 = t.zip64 || e.zip64Local || e.localOffset >= kMax32;
    }
    return t;
}

void ZipWriter::Finish()
{
    m_impl->DrainAll();
    m_impl->WriteCentralDirectory();
    m_impl->out.Commit();
    // The file written is the file checked and the file moved: all three
    // through the handle that made it, which shares nothing meanwhile.
    if (m_impl->options.check) {
        if (m_impl->options.beforeCheck) m_impl->options.beforeCheck(m_impl->out.Handle());
        CheckResult check = CheckOpenArchive(m_impl->out.Handle(), m_impl->options.checkOptions);
        if (!check.ok) {
            m_impl->out.Discard();
            throw ArchiveCheckError(check.entry, check.reason);
        }
    }
    if (!RenameByHandle(m_impl->out.Handle(), ExpandFileName(m_archivePath), true))
        throw Error(ErrorText(L"Cannot move archive into place:", m_archivePath));
    m_impl->finished = true;
    if (!m_impl->options.holdArchive) m_impl->out.Close();
}

UniqueFile ZipWriter::TakeArchive()
{
    if (!m_impl->finished) return UniqueFile();
    return m_impl->out.Take();
}

}  // namespace pelmo::zip
