/*
 * Builds the byte images of the writer's ZIP records: local headers, central directory records,
 * end records, and the NTFS-times and Unicode Path extra fields. All of them are little-endian
 * values appended to a std::string through Put16, Put32 and Put64. MakeEntry fills an Entry's
 * name, flags, extras, DOS time and attributes. LocalHeader and CentralRecord then read its sizes,
 * CRC, offset and zip64Local, and EndRecords closes the archive after the central directory.
 */
#include "zip/ZipRecords.h"

#include <zlib.h>

#include <algorithm>

#include "platform/Text.h"
#include "zip/ZipFormat.h"

namespace pelmo::zip {

namespace {

// True for an empty name too. ASCII bytes read the same in any OEM code page, so such names need
// no Unicode Path field.
bool IsPlainAscii(const std::wstring& name)
{
    return std::all_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x80; });
}

// Joins the two halves into one count of 100 ns intervals.
uint64_t FileTimeValue(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

}  // namespace

// Low byte first, as ZIP requires: 0x1234 appends 0x34, then 0x12.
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

// When zip64Local is set, the header's length does not depend on final, because the ZIP64 field is
// present with zeros until patched. That lets the patch overwrite it in place and lets
// StoredDataOffset measure it after the fact.
std::string LocalHeader(const Entry& e, bool final)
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
    // The 20 is the ZIP64 field: 2 for its id, 2 for its size and 16 for the two sizes.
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

std::string CentralRecord(const Entry& e)
{
    const bool bigSizes = e.zip64Local;
    // An offset equal to 0xFFFFFFFF would read as the ZIP64 marker, so it moves to the ZIP64 field
    // as well.
    const bool bigOffset = e.localOffset >= kMax32;
    std::string extra;
    // The field holds only the values whose classic fields carry 0xFFFFFFFF, in the order
    // uncompressed, compressed, offset. A large offset alone gives 8 bytes of data, 12 with the
    // field's id and size.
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
    return h;
}

std::string EndRecords(uint64_t count, uint64_t cdStart, uint64_t cdEnd)
{
    const uint64_t cdSize = cdEnd - cdStart;
    // With 70000 entries, for example, need64 is set and both classic count fields carry 0xFFFF.
    const bool need64 = count >= kMaxEntries16 || cdSize >= kMax32 || cdStart >= kMax32;
    std::string t;
    if (need64) {
        Put32(t, kEnd64Sig);
        // 44 counts the record's bytes after its signature and this size field: 2+2+4+4+8+8+8+8.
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
        // The ZIP64 end record is written right at cdEnd, so the locator points there. The 1 that
        // follows is the total number of disks.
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
    return t;
}

bool MakeEntry(const std::wstring& name, const FileTimes& times, DWORD attributes, Entry& e)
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
    // Only an OEM-stored name with non-ASCII characters gets the UTF-8 copy; a UTF-8 name already
    // carries it.
    if (!(e.flags & kFlagUtf8) && !IsPlainAscii(name)) e.extra += UnicodePathField(e.name, name);
    // Room for the ZIP64 field and the extras within the 64 KiB the
    // headers allow.
    if (e.name.size() > 0xFFFF || e.extra.size() + 20 > 0xFFFF) return false;
    WORD date = 0, time = 0;
    // When the conversion fails, the entry keeps the default date 0x21 and time 0.
    if (LocalDosDateTime(times.written, date, time)) {
        e.dosDate = date;
        e.dosTime = time;
    }
    e.attributes = attributes;
    return true;
}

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
    // 32 is 4 reserved bytes, 2 for the tag, 2 for its size, and 24 for the three times.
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
    // The 5 is the version byte plus the 4-byte CRC.
    Put16(f, uint16_t(std::min<size_t>(5 + utf8.size(), 0xFFFF)));
    f.push_back(char(1));  // version
    // A reader compares this CRC with the stored name's CRC and uses the UTF-8 name only when they
    // match.
    Put32(f, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(storedName.data()), uInt(storedName.size()))));
    f += utf8;
    return f;
}

bool FitsOemCodePage(const std::wstring& name)
{
    // WC_NO_BEST_FIT_CHARS stops lookalike substitutions, and usedDefault catches unmapped
    // characters. The final round-trip comparison rejects any name that still changes on the way
    // back.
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

}  // namespace pelmo::zip
