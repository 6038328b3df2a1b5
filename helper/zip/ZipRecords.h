// The records of the archives the writer makes: one entry's local header,
// its central directory record, the end records, and the extra fields they
// carry. Pure functions of an entry's fields; nothing here writes a file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/OptionalApi.h"
#include "platform/win.h"

namespace pelmo::zip {

constexpr uint16_t kFlagMaxCompression = 0x0002;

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

void Put16(std::string& b, uint16_t v);
void Put32(std::string& b, uint32_t v);
void Put64(std::string& b, uint64_t v);

// The local header of e: with its sizes and CRC when final, else zeros (the
// header is patched once the entry is written).
std::string LocalHeader(const Entry& e, bool final);
// Where e's stored stream starts in the archive.
inline uint64_t StoredDataOffset(const Entry& e) { return e.localOffset + LocalHeader(e, true).size(); }
// The central directory record of e.
std::string CentralRecord(const Entry& e);
// The end records of an archive of count entries whose central directory
// runs from cdStart to cdEnd: ZIP64 ones first where the classic fields
// cannot hold the values.
std::string EndRecords(uint64_t count, uint64_t cdStart, uint64_t cdEnd);

// An entry's name (OEM code page, else UTF-8), time and attributes;
// false when the name is too long for the format.
bool MakeEntry(const std::wstring& name, const FileTimes& times, DWORD attributes, Entry& e);

// True when the name survives a round trip through the OEM code page.
bool FitsOemCodePage(const std::wstring& name);

// The most bytes raw deflate, in the writer's chunks, can make of size bytes
// of input; an entry gets ZIP64 sizes when this reaches 4 GiB.
uint64_t DeflateBound(uint64_t size);
// Whether an entry of size bytes gets ZIP64 sizes: its bound reaches 4 GiB,
// or it holds 0xF0000000 bytes or more.
bool NeedsZip64Sizes(uint64_t size);
// The NTFS extra field (0x000A) of an entry: tag 1 with the last-write,
// last-access and creation times in UTC.
std::string NtfsTimesField(const FileTimes& times);
// The Unicode Path extra field (0x7075) of an entry stored under
// storedName: version 1, the CRC-32 of storedName, name in UTF-8.
std::string UnicodePathField(const std::string& storedName, const std::wstring& name);

}  // namespace pelmo::zip
