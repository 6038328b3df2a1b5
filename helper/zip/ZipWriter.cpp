#include "zip/ZipWriter.h"

#include "platform/HandleFiles.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>

#include "platform/FolderWalk.h"
#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"
#include "zip/DeflatePool.h"
#include "zip/DuplicateFiles.h"
#include "zip/ZipCheck.h"
#include "zip/ZipFormat.h"
#include "zip/ZipRecords.h"

namespace pelmo::zip {

namespace {

constexpr size_t kDictBytes = 32768;
// Files this large or larger are looked for among the earlier entries.
constexpr uint64_t kReuseMinBytes = 4096;
// Buffers of the copy of an earlier entry's stored stream.
constexpr size_t kCompareBytes = 256u << 10;

std::wstring ErrorText(const wchar_t* what, const std::wstring& path)
{
    return Format(L"%ls %ls (error %lu)", what, path.c_str(), GetLastError());
}

std::wstring OpenablePath(const std::wstring& p) { return LongPath(p); }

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

}  // namespace

struct ZipWriter::Impl {
    WriterOptions options;
    std::wstring sidePath;
    BufferedOut out;
    std::deque<Entry> entries;
    std::vector<SkippedFile> skipped;
    std::vector<SkippedFile> passedOver;
    bool finished = false;
    // Entries by their size at open, for the reuse of identical files.
    EarlierEntries earlier;
    int reused = 0;

    // Jobs submitted and not yet written, in archive order.
    std::deque<std::unique_ptr<Job>> inflight;
    std::unique_ptr<Job> filling;
    size_t bytesInFlight = 0;
    // Declared last, so destroyed first: the workers stop before the jobs
    // they may still hold are freed.
    std::unique_ptr<DeflatePool> pool;

    explicit Impl(WriterOptions o) : options(o)
    {
        if (options.chunkBytes < kDictBytes) options.chunkBytes = kDictBytes;
        pool = std::make_unique<DeflatePool>(options.threads, options.beforeWorkerStart, options.beforeDeflate);
    }

    ~Impl() { pool.reset(); }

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
               (bytesInFlight + cost > options.maxBytesInFlight || inflight.size() >= 4 * pool->Workers() + 4))
            WriteOldest();
        bytesInFlight += cost;
        Job* raw = job.get();
        if (pool->Workers() == 0) {
            // No worker: deflated here, as a worker would.
            pool->Submit(raw);
            inflight.push_back(std::move(job));
            return;
        }
        inflight.push_back(std::move(job));
        pool->Submit(raw);
    }

    void WriteOldest()
    {
        Job* job = inflight.front().get();
        pool->Wait(job);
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
        for (const Entry& e : entries) out.Write(CentralRecord(e));
        out.Write(EndRecords(entries.size(), cdStart, out.Position()));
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
        earlier.DropLast(entries.back().sizeBound, entries.size() - 1);
        entries.pop_back();
    }

    BOOL Read(HANDLE h, void* buf, DWORD want, DWORD* got) const
    {
        return options.read ? options.read(h, buf, want, got) : ReadFile(h, buf, want, got, nullptr);
    }

    // Writes e with the stored stream of an earlier entry whose bytes equal
    // the file's: same size, same CRC-32, then compared byte by byte. Deflate
    // is deterministic, so the archive is byte for byte what deflating the
    // file again would have made. False, with the file rewound, when there is
    // no such entry.
    bool ReuseEarlier(HANDLE h, Entry& e)
    {
        size_t index = 0;
        if (!earlier.Find(h, e.sizeBound, entries, [this] { DrainAll(); },
                          [this](HANDLE file, void* data, DWORD want, DWORD* got) { return Read(file, data, want, got); },
                          [this](uint64_t offset, void* data, DWORD n) { return out.ReadAt(offset, data, n); }, index))
            return false;
        const Entry& same = entries[index];
        e.crc = same.crc;
        e.compressed = same.compressed;
        e.uncompressed = same.uncompressed;
        CopyStored(same, e);
        return true;
    }

    // Appends entry e, whose sizes and CRC are set, with the stored stream of
    // the entry same.
    void CopyStored(const Entry& same, Entry e)
    {
        DrainAll();
        const uint64_t from = StoredDataOffset(same);
        e.localOffset = out.Position();
        e.headerWritten = true;
        e.zip64Local = NeedsZip64Sizes(e.sizeBound);
        out.Write(LocalHeader(e, true));
        std::vector<unsigned char> buf(kCompareBytes);
        for (uint64_t done = 0; done < same.compressed;) {
            const DWORD n = DWORD(std::min<uint64_t>(buf.size(), same.compressed - done));
            if (!out.ReadAt(from + done, buf.data(), n)) throw Error(L"Cannot read back an entry to reuse it");
            out.Write(buf.data(), n);
            done += n;
        }
        e.complete = true;
        const size_t index = entries.size();
        earlier.Add(e.sizeBound, index);
        entries.push_back(std::move(e));
        ++reused;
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
        earlier.Add(cap, index);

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
    if (!MakeEntry(name, times, FILE_ATTRIBUTE_ARCHIVE, e)) throw Error(L"name too long: " + name);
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
