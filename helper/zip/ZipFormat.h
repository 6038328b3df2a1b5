// Record signatures and field values of the ZIP format shared by the writer
// and the reader that checks its archives.
#pragma once

#include <cstdint>

namespace pelmo::zip {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
// Extra fields: ZIP64 sizes and offset, the NTFS times (UTC, 100 ns since
// 1601), Info-ZIP's Unicode Path (version, CRC-32 of the stored name, UTF-8).
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraNtfs = 0x000A;
constexpr uint16_t kExtraUnicodePath = 0x7075;
// An entry this large or larger always gets ZIP64 sizes, whatever deflate
// makes of it.
constexpr uint64_t kZip64SizeFloor = 0xF0000000u;
// An archive with this many entries or more needs the ZIP64 end records.
constexpr uint64_t kMaxEntries16 = 0xFFFF;

}  // namespace pelmo::zip
