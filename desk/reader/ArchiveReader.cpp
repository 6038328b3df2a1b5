/*
 * Opens a ZIP archive with libzip, lists its members and inflates them one at a time within fixed
 * bounds. Since libzip does not expose some central-directory details, the file is read a second
 * time to get each entry's raw name length (to find NULs) and its DOS time fields. These are
 * paired with libzip's entries by index. If only trailing bytes make libzip's strict consistency
 * check fail, the archive is opened again without that check and the number of extra bytes is
 * recorded. Read returns a MemberData instead of throwing, and a running byte total bounds all
 * reads on one reader.
 */
#include "reader/ArchiveReader.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace desk {

namespace {

// Closes a libzip member handle through unique_ptr on every return path of Read.
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// These helpers assemble little-endian fields byte by byte, independent of the host's byte order.
uint32_t Le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint64_t Le64(const unsigned char* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// What libzip does not hand out, read from the central directory itself, per
// entry in directory order.
struct CentralRecord {
    bool nul = false;  // the raw name holds a NUL
    bool valid = false;
    uint16_t dosDate = 0, dosTime = 0;  // the DOS fields as written
};

// The end of the archive: where its end record stops, and the file's size.
struct ArchiveEnd {
    int64_t fileSize = 0;
    int64_t eocdEnd = -1;  // -1 when no end record was found
};

// A fileSize of 0 together with eocdEnd of -1 means the file could not be opened.
ArchiveEnd FindEnd(const std::string& path)
{
    ArchiveEnd out;
    std::ifstream f(path, std::ios::binary);
    if (!f) return out;
    f.seekg(0, std::ios::end);
    out.fileSize = f.tellg();
    // 65557 is the 22-byte end record plus the largest comment its 16-bit length field can
    // declare.
    const int64_t tail = std::min<int64_t>(out.fileSize, 65557 + 4096);
    std::string buf(size_t(tail), '\0');
    f.seekg(out.fileSize - tail);
    f.read(buf.data(), tail);
    const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
    // Scans backward and accepts the first signature whose declared comment fits within the bytes
    // read.
    for (int64_t i = tail - 22; i >= 0; --i)
        if (Le32(b + i) == 0x06054b50 && i + 22 + Le16(b + i + 20) <= tail) {
            // Example: a 1000-byte file with a comment-free record at offset 968 gives eocdEnd
            // 990, leaving 10 trailing bytes.
            out.eocdEnd = out.fileSize - tail + i + 22 + Le16(b + i + 20);
            return out;
        }
    return out;
}

// libzip hands out names only up to a NUL, so a name such as
// "Pelmo_Debug_Info.txt\0/../x" would pass as the report itself. The central
// directory's raw name lengths are read here to see the whole name, with the
// DOS time fields as written (libzip turns them into seconds through the
// local time zone of this computer). An unreadable directory gives nothing,
// since libzip has already accepted it.
std::vector<CentralRecord> CentralRecords(const std::string& path, uint64_t count)
{
    // Every record starts invalid; any early return leaves the remaining entries without DOS times
    // and without a NUL flag.
    std::vector<CentralRecord> out(count);
    std::ifstream f(path, std::ios::binary);
    if (!f) return out;
    f.seekg(0, std::ios::end);
    const int64_t fileSize = f.tellg();
    const int64_t tail = std::min<int64_t>(fileSize, 65557);
    std::string buf(size_t(tail), '\0');
    f.seekg(fileSize - tail);
    f.read(buf.data(), tail);
    const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
    int64_t eocd = -1;
    for (int64_t i = tail - 22; i >= 0; --i)
        if (Le32(b + i) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd < 0) return out;
    // Central directory size and offset as 32-bit fields at offsets 12 and 16 of the end record.
    uint64_t cdSize = Le32(b + eocd + 12), cdOffset = Le32(b + eocd + 16);
    // When either field is saturated, the Zip64 locator 20 bytes earlier points to the Zip64 end
    // record, which holds the 64-bit size and offset.
    if ((cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) && eocd >= 20 && Le32(b + eocd - 20) == 0x07064b50) {
        const uint64_t z64 = Le64(b + eocd - 20 + 8);
        unsigned char rec[56];
        f.seekg(int64_t(z64));
        if (f.read(reinterpret_cast<char*>(rec), 56) && Le32(rec) == 0x06064b50) {
            cdSize = Le64(rec + 40);
            cdOffset = Le64(rec + 48);
        }
    }
    // The directory is read into memory only when it is at most 256 MiB and lies within the file.
    if (cdSize > (256ull << 20) || int64_t(cdOffset + cdSize) > fileSize) return out;
    std::string cd(size_t(cdSize), '\0');
    f.seekg(int64_t(cdOffset));
    if (!f.read(cd.data(), int64_t(cdSize))) return out;
    const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
    size_t pos = 0;
    // Each entry has a 46-byte fixed header followed by name, extra and comment. The loop stops at
    // the first wrong signature or truncated name, and later entries stay invalid.
    for (uint64_t i = 0; i < count && pos + 46 <= cd.size() && Le32(c + pos) == 0x02014b50; ++i) {
        const size_t nameLen = Le16(c + pos + 28), extraLen = Le16(c + pos + 30), commentLen = Le16(c + pos + 32);
        if (pos + 46 + nameLen > cd.size()) break;
        out[i].nul = std::memchr(c + pos + 46, 0, nameLen) != nullptr;
        out[i].dosTime = Le16(c + pos + 12);
        out[i].dosDate = Le16(c + pos + 14);
        out[i].valid = true;
        pos += 46 + nameLen + extraLen + commentLen;
    }
    return out;
}

}  // namespace

std::string ArchiveReader::NameProblem(const std::string& name, size_t rawLength)
{
    if (name.empty()) return "an empty member name";
    // A raw length that differs from the visible name shows that libzip cut the name at a NUL.
    if (rawLength != name.size() || name.find('\0') != std::string::npos) return "a member name with a NUL";
    if (name[0] == '/' || name[0] == '\\') return "an absolute member path";
    if (name.size() >= 2 && name[1] == ':') return "a member path with a drive";
    size_t start = 0;
    // Checks each component between slashes or backslashes; "a/../b" is rejected at "..", while
    // "..." and "a.." pass. An empty component after a trailing slash is also visited.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return "a member path with \"..\"";
        start = end + 1;
    }
    return {};
}

ArchiveReader::ArchiveReader(const std::string& path, ArchiveLimits limits) : limits_(limits)
{
    int err = 0;
    zip_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!zip_ && err == ZIP_ER_INCONS) {
        // Bytes after the end record (a download padded, a mail gateway's
        // trailer) make the strict check fail; unzip and 7z read such an
        // archive, and so does this reader, noting the bytes.
        const ArchiveEnd end = FindEnd(path);
        // The archive is reopened only when bytes really follow a found end record. Otherwise the
        // first error is the one reported.
        if (end.eocdEnd > 0 && end.fileSize > end.eocdEnd) {
            int err2 = 0;
            zip_ = zip_open(path.c_str(), ZIP_RDONLY, &err2);
            if (zip_) trailingBytes_ = uint64_t(end.fileSize - end.eocdEnd);
        }
    }
    // err still holds the first open's code, so an archive that fails again is described by the
    // strict check's error.
    if (!zip_) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        if (err == ZIP_ER_NOZIP) throw ArchiveError("not a zip archive");
        if (err == ZIP_ER_OPEN || err == ZIP_ER_READ || err == ZIP_ER_NOENT) throw ArchiveError("cannot be read: " + why);
        throw ArchiveError("a damaged or truncated zip archive: " + why);
    }
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    // A negative count is libzip's failure value and is rejected here as well.
    if (n < 0 || uint64_t(n) > limits_.maxMembers) {
        zip_discard(zip_);
        throw ArchiveError("too many members (" + std::to_string(n) + ")");
    }
    const std::vector<CentralRecord> central = CentralRecords(path, uint64_t(n));
    members_.reserve(size_t(n));
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // An entry libzip cannot stat is left out of the list, so positions in members_ may differ
        // from m.index.
        if (zip_stat_index(zip_, zip_uint64_t(i), 0, &st) != 0) continue;
        MemberInfo m;
        m.index = uint64_t(i);
        m.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
        m.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        m.packedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        m.crc32 = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
        m.mtime = (st.valid & ZIP_STAT_MTIME) ? int64_t(st.mtime) : 0;
        m.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
        // Assumes libzip's index i matches the i-th record in the central directory.
        const CentralRecord& rec = central[size_t(i)];
        m.hasDosTime = rec.valid;
        m.dosDate = rec.dosDate;
        m.dosTime = rec.dosTime;
        // Passing a length one longer than the name makes NameProblem report the NUL.
        m.nameProblem = NameProblem(m.name, rec.nul ? m.name.size() + 1 : m.name.size());
        members_.push_back(std::move(m));
    }
}

ArchiveReader::~ArchiveReader()
{
    if (zip_) zip_discard(zip_);
}

// The checks run from cheapest to costliest: encryption, declared size, ratio and archive total
// are all decided from metadata before any inflation.
MemberData ArchiveReader::Read(const MemberInfo& m, bool keep)
{
    MemberData out;
    if (m.encrypted) {
        out.error = "an encrypted member";
        return out;
    }
    // Capping the size here also ensures m.size + 1 in the loop below cannot overflow.
    const uint64_t cap = keep ? limits_.maxKeptBytes : limits_.maxStreamedBytes;
    if (m.size > cap) {
        out.error = "a member of " + std::to_string(m.size) + " bytes, above the bound of " + std::to_string(cap);
        return out;
    }
    // Example: 100 MiB declared from 100 KiB packed gives a ratio of 1024, above 200, so it is
    // rejected. Members of 16 MiB or less are never ratio-checked. A packed size of 0 is treated
    // as 1.
    if (m.size > limits_.ratioFloorBytes && m.size / std::max<uint64_t>(m.packedSize, 1) > limits_.maxRatio) {
        out.error = "a compression ratio beyond the bound (" + std::to_string(m.size) + " from " +
                    std::to_string(m.packedSize) + " bytes)";
        return out;
    }
    // totalRead_ grows with every byte inflated, including those of members that fail or are not
    // kept, and never goes back down.
    if (totalRead_ + m.size > limits_.maxTotalBytes) {
        out.error = "the archive's members together exceed the bound";
        return out;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(zip_, m.index, 0));
    if (!f) {
        out.error = std::string("cannot be opened: ") + zip_strerror(zip_);
        return out;
    }
    // The reserve is safe because m.size was already bounded by maxKeptBytes.
    if (keep) out.bytes.reserve(size_t(m.size));
    char buf[1 << 16];
    uint64_t got = 0;
    for (;;) {
        // Reading one byte past the declared size shows a member larger than it claims,
        // without ever inflating more than that.
        const uint64_t want = std::min<uint64_t>(sizeof buf, m.size + 1 - got);
        const zip_int64_t r = zip_fread(f.get(), buf, want);
        if (r < 0) {
            zip_error_t* ze = zip_file_get_error(f.get());
            const int code = zip_error_code_zip(ze);
            if (code == ZIP_ER_CRC) out.error = "a bad CRC";
            else if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD) out.error = "an encrypted member";
            else out.error = std::string("cannot be inflated: ") + zip_error_strerror(ze);
            out.bytes.clear();
            return out;
        }
        if (r == 0) break;
        got += uint64_t(r);
        totalRead_ += uint64_t(r);
        if (got > m.size) {
            out.error = "a member larger than it claims (" + std::to_string(m.size) + " bytes)";
            out.bytes.clear();
            return out;
        }
        if (keep) out.bytes.append(buf, size_t(r));
    }
    // A zero-byte read ends the member, and an early end is reported as an error, just like an
    // overrun.
    if (got != m.size) {
        out.error = "a member shorter than it claims";
        out.bytes.clear();
        return out;
    }
    out.ok = true;
    return out;
}

}  // namespace desk
