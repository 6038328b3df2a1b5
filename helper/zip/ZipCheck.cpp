/*
 * Verifies a ZIP archive from its end records down to each entry's data. It finds the end of the
 * central directory, and the ZIP64 end records when any field is saturated. It then reads the
 * whole directory and walks its records in order, checking each one against its local header and
 * stopping at the first bad record. The entries planned before that point then have their data
 * inflated or copied and compared on CRC-32 and size. Up to four threads share this work by taking
 * indices from an atomic counter, and a compare-exchange keeps the lowest failing index. The
 * result therefore names the same first failure that a check in order would. Every read goes
 * through Reader with an explicit offset, so all threads use one handle.
 */
#include "zip/ZipCheck.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <cstring>
#include <vector>

#include "platform/CrashReporter.h"
#include "platform/Handles.h"
#include "platform/Text.h"
#include "zip/ZipFormat.h"

namespace pelmo::zip {

namespace {

// Size of each thread's input and output buffers for CheckData.
constexpr size_t kBufferBytes = 256u << 10;
// Caps the central directory read, so its size field cannot make the check allocate more than 256
// MiB.
constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;

// Little-endian values are assembled byte by byte, independent of alignment and host byte order;
// for example, bytes 01 02 give 0x0201.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | (uint32_t(Get16(p + 2)) << 16); }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }

// Positioned reads of the archive file, through a handle it opened itself or
// one it is lent. Every read names its offset, so the threads of a check can
// share one handle.
class Reader {
public:
    explicit Reader(const std::wstring& path)
    {
        const std::wstring openable = path.size() >= 248 && path.rfind(L"\\\\", 0) != 0 ? L"\\\\?\\" + path : path;
        m_own.reset(CreateFileW(openable.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        // A failed open leaves m_file null, so IsOpen is false and CheckWith reports the error.
        Lend(m_own.get());
    }
    explicit Reader(HANDLE lent) { Lend(lent); }
    bool IsOpen() const { return m_file != nullptr; }
    uint64_t Size() const { return m_size; }
    bool Read(uint64_t offset, void* buffer, size_t n) const
    {
        // Ranges past the end are refused before any read. Writing the test as n > m_size - offset
        // means offset + n can never overflow.
        if (offset > m_size || n > m_size - offset) return false;
        auto* p = static_cast<uint8_t*>(buffer);
        while (n) {
            // Each read carries its own offset in an OVERLAPPED structure, so concurrent reads by
            // the check's threads do not depend on one shared file position.
            OVERLAPPED at{};
            at.Offset = DWORD(offset);
            at.OffsetHigh = DWORD(offset >> 32);
            // Reads go in slices of at most 1 GiB because ReadFile takes a DWORD count. A read
            // that returns zero bytes means the file ended early and fails.
            DWORD want = DWORD(std::min<size_t>(n, 1u << 30)), got = 0;
            if (!ReadFile(m_file, p, want, &got, &at) || got == 0) return false;
            p += got;
            n -= got;
            offset += got;
        }
        return true;
    }

private:
    void Lend(HANDLE h)
    {
        LARGE_INTEGER size{};
        // A null handle, an invalid handle or an unknown size leaves the Reader closed.
        if (h && h != INVALID_HANDLE_VALUE && GetFileSizeEx(h, &size)) {
            m_file = h;
            m_size = uint64_t(size.QuadPart);
        }
    }
    UniqueFile m_own;
    HANDLE m_file = nullptr;
    uint64_t m_size = 0;
};

struct CentralEntry {
    std::wstring name;
    std::string rawName;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t localOffset = 0;
};

struct Directory {
    uint64_t entries = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

bool FindDirectory(const Reader& in, Directory& dir, std::wstring& reason)
{
    // The end record is 22 bytes long and its comment at most 65535 bytes, so the record lies
    // within the last 65557 bytes.
    const uint64_t tailBytes = std::min<uint64_t>(in.Size(), 22 + 65535);
    std::vector<uint8_t> tail(static_cast<size_t>(tailBytes));
    if (tailBytes < 22 || !in.Read(in.Size() - tailBytes, tail.data(), tail.size())) {
        reason = L"too short for an archive";
        return false;
    }
    // The scan runs backwards from the last possible start. A signature counts only if its comment
    // length makes the record end exactly at the end of the file; for example, a signature 27
    // bytes from the end needs a comment length of 5.
    size_t at = tail.size() - 22;
    for (;; --at) {
        if (Get32(&tail[at]) == kEndSig && at + 22 + Get16(&tail[at + 20]) == tail.size()) break;
        if (at == 0) {
            reason = L"no end of central directory record";
            return false;
        }
    }
    const uint8_t* end = &tail[at];
    dir.entries = Get16(end + 10);
    dir.size = Get32(end + 12);
    dir.offset = Get32(end + 16);
    const uint64_t endOffset = in.Size() - tailBytes + at;
    // A saturated field means the real values are in the ZIP64 end record. That record is found
    // through the 20-byte locator just before this record, whose bytes 8 to 15 give its offset.
    if (dir.entries == 0xFFFF || dir.size == kMax32 || dir.offset == kMax32) {
        uint8_t locator[20], end64[56];
        if (endOffset < 20 || !in.Read(endOffset - 20, locator, 20) || Get32(locator) != kEnd64LocatorSig ||
            !in.Read(Get64(locator + 8), end64, 56) || Get32(end64) != kEnd64Sig) {
            reason = L"damaged ZIP64 end records";
            return false;
        }
        dir.entries = Get64(end64 + 32);
        dir.size = Get64(end64 + 40);
        dir.offset = Get64(end64 + 48);
    }
    // Both disk numbers must be 0. The bounds are written as subtractions, so offset plus size
    // cannot overflow.
    if (Get16(end + 4) != 0 || Get16(end + 6) != 0 || dir.offset > in.Size() || dir.size > in.Size() - dir.offset ||
        dir.size > kMaxDirectoryBytes) {
        reason = L"central directory out of bounds";
        return false;
    }
    return true;
}

// Reads the next central record at pos; false when it is damaged.
bool ParseCentral(const std::vector<uint8_t>& cd, size_t& pos, CentralEntry& e)
{
    // The fixed part of a central record is 46 bytes.
    if (pos + 46 > cd.size() || Get32(&cd[pos]) != kCentralSig) return false;
    const uint8_t* h = &cd[pos];
    e.flags = Get16(h + 8);
    e.method = Get16(h + 10);
    e.crc = Get32(h + 16);
    e.compressedSize = Get32(h + 20);
    e.size = Get32(h + 24);
    const size_t nameLen = Get16(h + 28), extraLen = Get16(h + 30), commentLen = Get16(h + 32);
    e.localOffset = Get32(h + 42);
    // The whole record, including name, extra field and comment, must lie inside cd before the
    // name is copied.
    if (pos + 46 + nameLen + extraLen + commentLen > cd.size()) return false;
    e.rawName.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    // The flag chooses UTF-8 or the OEM code page for the shown name. rawName keeps the exact
    // bytes, which are compared with the local header.
    e.name = FromCodePage(e.rawName, (e.flags & kFlagUtf8) ? CP_UTF8 : CP_OEMCP);
    // ZIP64 sizes and offset, in order, for the fields that are saturated.
    const uint8_t* x = h + 46 + nameLen;
    const uint8_t* xEnd = x + extraLen;
    while (x + 4 <= xEnd) {
        const uint16_t id = Get16(x), len = Get16(x + 2);
        if (x + 4 + len > xEnd) return false;
        // The ZIP64 field lists only the saturated values, in the order size, compressed size,
        // offset; with only the offset saturated, its first 8 bytes are the offset.
        if (id == 0x0001) {
            const uint8_t* f = x + 4;
            const uint8_t* fEnd = f + len;
            for (uint64_t* field : {&e.size, &e.compressedSize, &e.localOffset}) {
                if (*field != kMax32) continue;
                if (f + 8 > fEnd) return false;
                *field = Get64(f);
                f += 8;
            }
        }
        // Extra fields with other ids are skipped by their length.
        x += 4 + len;
    }
    pos += 46 + nameLen + extraLen + commentLen;
    return true;
}

struct InflateStream {
    z_stream z{};
    bool ready = false;
    // ready records whether setup succeeded, so the destructor ends only a stream that was set up.
    InflateStream() { ready = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
    ~InflateStream()
    {
        if (ready) inflateEnd(&z);
    }
};

// Compares the local header (30 bytes at local, then its extra fields) with
// the central record: a reader that streams the archive trusts the local
// header alone. False with the reason when they disagree.
bool LocalMatchesCentral(const uint8_t* local, const std::vector<uint8_t>& extra, const CentralEntry& e,
                         std::wstring& reason)
{
    const uint16_t flags = Get16(local + 6), method = Get16(local + 8);
    const uint32_t crc = Get32(local + 14);
    uint64_t compressed = Get32(local + 18), size = Get32(local + 22);
    // Either saturated size means both real sizes must come from a local ZIP64 field.
    const bool saturated = compressed == kMax32 || size == kMax32;
    bool zip64 = false;
    for (size_t x = 0; x < extra.size();) {
        if (x + 4 > extra.size() || x + 4 + Get16(&extra[x + 2]) > extra.size()) {
            reason = L"damaged extra field in the local header";
            return false;
        }
        const uint16_t id = Get16(&extra[x]), len = Get16(&extra[x + 2]);
        if (id == kExtraZip64) {
            // The local ZIP64 field holds both sizes, whatever is saturated.
            if (len < 16 || !saturated) {
                reason = L"local ZIP64 field does not match its sizes";
                return false;
            }
            size = Get64(&extra[x + 4]);
            compressed = Get64(&extra[x + 12]);
            zip64 = true;
        }
        x += 4 + len;
    }
    // Saturated sizes with no ZIP64 field would leave the sizes unknown to a reader that streams
    // the archive.
    if (saturated && !zip64) {
        reason = L"local header lacks its ZIP64 sizes";
        return false;
    }
    // The flags are compared whole, so any differing bit fails.
    if (flags != e.flags) {
        reason = Format(L"local header flags %04X instead of %04X", unsigned(flags), unsigned(e.flags));
        return false;
    }
    if (method != e.method) {
        reason = Format(L"local header method %u instead of %u", unsigned(method), unsigned(e.method));
        return false;
    }
    if (crc != e.crc) {
        reason = Format(L"local header CRC %08lX instead of %08lX", static_cast<unsigned long>(crc),
                        static_cast<unsigned long>(e.crc));
        return false;
    }
    if (compressed != e.compressedSize || size != e.size) {
        reason = Format(L"local header sizes %llu/%llu instead of %llu/%llu",
                        static_cast<unsigned long long>(compressed), static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(e.compressedSize), static_cast<unsigned long long>(e.size));
        return false;
    }
    return true;
}

// Inflates or copies the entry's data and compares CRC and sizes.
bool CheckData(const Reader& in, const CentralEntry& e, uint64_t dataOffset, std::vector<uint8_t>& input,
               std::vector<uint8_t>& output, std::wstring& reason)
{
    if (e.method != kMethodStored && e.method != kMethodDeflate) {
        reason = Format(L"unknown method %u", unsigned(e.method));
        return false;
    }
    // The whole compressed range must lie in the file before any of it is read.
    if (dataOffset > in.Size() || e.compressedSize > in.Size() - dataOffset) {
        reason = L"data beyond the end of the archive";
        return false;
    }
    uLong crc = crc32(0, nullptr, 0);
    uint64_t produced = 0, remaining = e.compressedSize, offset = dataOffset;
    InflateStream inflate;
    if (e.method == kMethodDeflate && !inflate.ready) {
        reason = L"no inflater";
        return false;
    }
    int rc = Z_OK;
    while (remaining) {
        const size_t n = size_t(std::min<uint64_t>(remaining, input.size()));
        if (!in.Read(offset, input.data(), n)) {
            reason = L"cannot read the data";
            return false;
        }
        offset += n;
        remaining -= n;
        if (e.method == kMethodStored) {
            crc = crc32(crc, input.data(), uInt(n));
            produced += n;
            continue;
        }
        inflate.z.next_in = input.data();
        inflate.z.avail_in = uInt(n);
        // The inner loop empties the output buffer as many times as one input slice needs, since a
        // slice may inflate to more than one buffer.
        while (inflate.z.avail_in && rc != Z_STREAM_END) {
            inflate.z.next_out = output.data();
            inflate.z.avail_out = uInt(output.size());
            rc = ::inflate(&inflate.z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                reason = L"damaged deflate data";
                return false;
            }
            const size_t got = output.size() - inflate.z.avail_out;
            crc = crc32(crc, output.data(), uInt(got));
            produced += got;
        }
        // The stream ending with input still unread means the recorded compressed size is larger
        // than the stream.
        if (rc == Z_STREAM_END && (inflate.z.avail_in || remaining)) {
            reason = L"deflate data ends early";
            return false;
        }
    }
    // Whatever output the inflater still holds once all input is in.
    while (e.method == kMethodDeflate && rc != Z_STREAM_END) {
        inflate.z.avail_in = 0;
        inflate.z.next_out = output.data();
        inflate.z.avail_out = uInt(output.size());
        rc = ::inflate(&inflate.z, Z_NO_FLUSH);
        const size_t got = output.size() - inflate.z.avail_out;
        crc = crc32(crc, output.data(), uInt(got));
        produced += got;
        if (rc == Z_STREAM_END) break;
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || got == 0) {
            reason = L"deflate data is cut short";
            return false;
        }
    }
    // Size is tested before CRC, so a truncated entry reports its size.
    if (produced != e.size) {
        reason = Format(L"size %llu instead of %llu", static_cast<unsigned long long>(produced),
                        static_cast<unsigned long long>(e.size));
        return false;
    }
    if (uint32_t(crc) != e.crc) {
        reason = Format(L"CRC %08lX instead of %08lX", static_cast<unsigned long>(crc),
                        static_cast<unsigned long>(e.crc));
        return false;
    }
    return true;
}

CheckResult CheckWith(const Reader& in, const CheckOptions& options)
{
    CheckResult result;
    // GetLastError still holds the error from the failed open or size query.
    if (!in.IsOpen()) {
        result.reason = Format(L"cannot open (error %lu)", GetLastError());
        return result;
    }
    Directory dir;
    if (!FindDirectory(in, dir, result.reason)) return result;
    // FindDirectory has bounded dir.size, so this allocation is limited.
    std::vector<uint8_t> cd(static_cast<size_t>(dir.size));
    if (!cd.empty() && !in.Read(dir.offset, cd.data(), cd.size())) {
        result.reason = L"cannot read the central directory";
        return result;
    }
    // The records are read in order; the entries' data are then inflated on
    // every core, each thread with its own buffers. The answer is
    // the same as a check in order: the first entry that fails.
    struct Planned {
        CentralEntry e;
        uint64_t dataOffset = 0;
    };
    std::vector<Planned> plan;
    // firstBad equal to dir.entries means every record passed.
    uint64_t firstBad = dir.entries;  // index of the first entry whose records fail
    std::wstring badEntry, badReason;
    size_t pos = 0;
    for (uint64_t i = 0; i < dir.entries; ++i) {
        CentralEntry e;
        if (!ParseCentral(cd, pos, e)) {
            firstBad = i;
            badReason = Format(L"damaged central record %llu", static_cast<unsigned long long>(i + 1));
            break;
        }
        // Set before the local header checks, so a local failure names this entry.
        badEntry = e.name;
        uint8_t local[30];
        if (!in.Read(e.localOffset, local, 30) || Get32(local) != kLocalSig) {
            firstBad = i;
            badReason = L"no local header";
            break;
        }
        const size_t nameLen = Get16(local + 26), extraLen = Get16(local + 28);
        std::string localName(nameLen, '\0');
        // Raw name bytes are compared, so a difference in encoding also fails.
        if (!in.Read(e.localOffset + 30, localName.data(), nameLen) || localName != e.rawName) {
            firstBad = i;
            badReason = L"local header names another entry";
            break;
        }
        std::vector<uint8_t> localExtra(extraLen);
        if (!in.Read(e.localOffset + 30 + nameLen, localExtra.data(), extraLen)) {
            firstBad = i;
            badReason = L"local header cut short";
            break;
        }
        if (!LocalMatchesCentral(local, localExtra, e, badReason)) {
            firstBad = i;
            break;
        }
        // The data start right after the 30-byte header, the name and the extra field.
        const uint64_t dataOffset = e.localOffset + 30 + nameLen + extraLen;
        // Entries from the first bad record onwards are never planned, so their data are not
        // checked.
        plan.push_back({std::move(e), dataOffset});
    }

    std::atomic<size_t> next{0};
    // A value of plan.size() means no entry has failed yet.
    std::atomic<uint64_t> firstFailed{plan.size()};
    std::vector<std::wstring> reasons(plan.size());
    auto fail = [&](size_t i, std::wstring reason) {
        if (i >= reasons.size()) return;  // no entry to check: nothing to fail
        reasons[i] = std::move(reason);
        // The stored index is lowered only when i is smaller; a failed exchange reloads seen. For
        // example, failures at 7 and 3 from two threads leave 3.
        for (uint64_t seen = firstFailed.load(); i < seen && !firstFailed.compare_exchange_weak(seen, i);) {
        }
    };
    // Each entry is checked inside a fault scope: a hardware fault, or
    // anything else raised while its data are read, fails that entry and
    // with it the check, never the process.
    auto work = [&] {
        size_t current = plan.size();
        try {
            FaultScope faults;
            std::vector<uint8_t> input(kBufferBytes), output(kBufferBytes);
            for (size_t i; (i = next++) < plan.size();) {
                // Entries after a known failure are skipped; entries before it still run, because
                // a lower index may fail too.
                if (i > firstFailed.load()) break;  // a failure before it answers already
                current = i;
                if (options.beforeEntry) options.beforeEntry(i);
                std::wstring reason;
                if (CheckData(in, plan[i].e, plan[i].dataOffset, input, output, reason)) continue;
                fail(i, reason);
            }
        } catch (const HardwareFault& f) {
            // current stays at plan.size() until the first entry is taken; a fault before then is
            // charged to entry 0.
            if (current < plan.size()) fail(current, Format(L"fault %08lX while reading it", f.Code()));
            else fail(0, Format(L"fault %08lX in the check", f.Code()));
        } catch (...) {
            // Any other exception fails the current entry in the same way, so the failure reaches
            // the result rather than escaping the thread.
            fail(current < plan.size() ? current : 0, L"the check could not go on (out of memory)");
        }
    };
    // A value of 0 asks for one thread per processor; the clamp keeps the count between 1 and 4,
    // even when hardware_concurrency returns 0.
    const unsigned threads =
        std::clamp(options.threads ? options.threads : std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    try {
        // The calling thread does a share of the work, so t starts at 1. A plan of one entry or
        // none starts no extra thread.
        for (unsigned t = 1; t < threads && plan.size() > 1; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: the check is the same.
    }
    work();
    // Every worker is joined before the check returns, so none outlives the
    // module or the plan it reads.
    for (auto& t : pool) t.join();
    // A data failure is reported first. Planned entries all come before firstBad, so this index is
    // the lowest failing one overall. entries counts the entries before it.
    if (firstFailed.load() < plan.size()) {
        const size_t i = size_t(firstFailed.load());
        result.entries = i;
        result.entry = plan[i].e.name;
        result.reason = reasons[i];
        return result;
    }
    // All planned entries passed; their count is reported even when a record failure follows.
    result.entries = plan.size();
    if (firstBad < dir.entries) {
        result.entry = badEntry;
        result.reason = badReason;
        return result;
    }
    // Bytes left over after the declared number of records also fail the check.
    if (pos != cd.size()) {
        result.entry.clear();
        result.reason = L"central directory holds more than its entries";
        return result;
    }
    result.entry.clear();
    result.ok = true;
    return result;
}

}  // namespace

CheckResult CheckArchive(const std::wstring& path, const CheckOptions& options)
{
    // Reader opens the file itself from the path.
    const Reader in(path);
    return CheckWith(in, options);
}

CheckResult CheckOpenArchive(HANDLE file, const CheckOptions& options)
{
    // The caller's handle is read only at explicit offsets, so its file position is not needed.
    const Reader in(file);
    return CheckWith(in, options);
}

}  // namespace pelmo::zip
