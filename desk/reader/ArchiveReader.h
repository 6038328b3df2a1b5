#pragma once
// Reads a report archive that may be hostile, through libzip. Nothing is ever
// written to disk: members are inflated into memory (bounded) or streamed
// through a small buffer to check their CRC, and member names are only text.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct zip;

namespace desk {

// The whole archive cannot be read (not a zip, truncated, unreadable file).
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ArchiveLimits {
    uint64_t maxMembers = 100000;            // entries in the central directory
    uint64_t maxKeptBytes = 64ull << 20;      // a member inflated into memory for a parser
    uint64_t maxStreamedBytes = 4ull << 30;   // a member only checked, never kept
    uint64_t maxTotalBytes = 16ull << 30;     // all members of one archive, inflated
    uint64_t ratioFloorBytes = 16ull << 20;   // above this size the ratio bound applies
    uint64_t maxRatio = 200;                  // inflated size / packed size
};

struct MemberInfo {
    uint64_t index = 0;
    std::string name;  // UTF-8 (flag bit 11, the 0x7075 extra field, else code page 437)
    uint64_t size = 0;
    uint64_t packedSize = 0;
    uint32_t crc32 = 0;
    int64_t mtime = 0;  // libzip's reading of the DOS time (through this computer's time zone)
    bool hasDosTime = false;
    uint16_t dosDate = 0, dosTime = 0;  // the DOS date and time fields as the central directory holds them
    bool encrypted = false;
    std::string nameProblem;  // why the name is unsafe, empty when it is fine
};

// The outcome of reading one member: its bytes when kept, or why it failed.
struct MemberData {
    bool ok = false;
    std::string error;
    std::string bytes;
};

class ArchiveReader {
public:
    // Opens and lists the archive; throws ArchiveError when it cannot.
    explicit ArchiveReader(const std::string& path, ArchiveLimits limits = {});
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    const std::vector<MemberInfo>& Members() const { return members_; }
    // Bytes after the archive's end record, which readers such as unzip skip; 0 when none.
    uint64_t TrailingBytes() const { return trailingBytes_; }
    // Inflates one member; keep=false checks it (CRC, sizes, ratio) and drops the bytes.
    MemberData Read(const MemberInfo& m, bool keep);

    // Why a member name may not be trusted: "..", an absolute path, a drive, a NUL.
    static std::string NameProblem(const std::string& rawName, size_t rawLength);

private:
    zip* zip_ = nullptr;
    ArchiveLimits limits_;
    uint64_t totalRead_ = 0;
    uint64_t trailingBytes_ = 0;
    std::vector<MemberInfo> members_;
};

}  // namespace desk
