/*
 * Finds an earlier archive entry whose bytes equal those of an open source file, so that entry's
 * stored stream can be used again. EarlierEntries lists entry indices by size; Find computes the
 * whole file's CRC-32 once. It then tries each same-size entry, first on CRC and size, then by
 * inflating that entry's stored stream and comparing it byte by byte with the file read again from
 * its start. The file position is shared state: the CRC pass reads to the end, SameAsStored
 * rewinds first, and a failed search leaves the file rewound.
 */
#include "zip/DuplicateFiles.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/Text.h"

namespace pelmo::zip {

namespace {

// Buffers of the duplicate check.
constexpr size_t kCompareBytes = 256u << 10;

// Reads the whole file for its CRC-32; false when it cannot be read whole.
bool CrcOf(HANDLE h, uint64_t size, uint32_t& crc, const SourceRead& read)
{
    // A short read (n != want) fails the CRC, so a file that shrank since its size was taken never
    // matches.
    std::vector<unsigned char> buf(kCompareBytes);
    // crc32 with a null buffer returns the starting value that zlib expects.
    crc = uint32_t(crc32(0, nullptr, 0));
    uint64_t left = size;
    while (left > 0) {
        DWORD n = 0;
        const DWORD want = DWORD(std::min<uint64_t>(buf.size(), left));
        if (!read(h, buf.data(), want, &n) || n != want) return false;
        crc = uint32_t(crc32(crc, buf.data(), uInt(n)));
        left -= n;
    }
    return true;
}

bool Rewind(HANDLE h)
{
    LARGE_INTEGER zero{};
    return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != FALSE;
}

// True when the stored stream of entry e inflates to exactly the bytes of
// the file (read from its start).
bool SameAsStored(const Entry& e, HANDLE h, const SourceRead& read, const StoredRead& stored)
{
    // The CRC pass left the file at its end, so the comparison starts again from byte 0.
    if (!Rewind(h)) return false;
    z_stream z{};
    // Negative window bits select raw deflate with no zlib header, as the stored streams are
    // written.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    // The guard ends the inflater on every early return.
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    std::vector<unsigned char> packed(kCompareBytes), plain(kCompareBytes), file(kCompareBytes);
    uint64_t at = StoredDataOffset(e);
    // packedLeft limits how much of the archive is fed in; plainLeft makes a stream that inflates
    // to more than the recorded size fail.
    uint64_t packedLeft = e.compressed, plainLeft = e.uncompressed;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // The buffer is refilled only after the inflater has taken all of the previous input.
        if (z.avail_in == 0 && packedLeft > 0) {
            const DWORD n = DWORD(std::min<uint64_t>(packed.size(), packedLeft));
            if (!stored(at, packed.data(), n)) return false;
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
            // A read may return fewer bytes than asked, so the loop goes on. A zero-byte read
            // means the file ended before the stored bytes did.
            if (!read(h, file.data(), DWORD(produced - compared), &n) || n == 0) return false;
            if (std::memcmp(file.data(), plain.data() + compared, n) != 0) return false;
            compared += n;
        }
        plainLeft -= produced;
        // No output, nothing left to feed and no stream end means the stream is cut short; without
        // this test the loop would never end.
        if (produced == 0 && z.avail_in == 0 && packedLeft == 0 && rc != Z_STREAM_END) return false;
    }
    DWORD n = 0;
    // After the stream ends, the file must be at its end as well: a one-byte read must return
    // nothing, so a longer file fails.
    return plainLeft == 0 && read(h, file.data(), 1, &n) && n == 0;
}

}  // namespace

// The index is removed only if it is the last one listed for that size; any other index is left in
// place.
void EarlierEntries::DropLast(uint64_t size, size_t index)
{
    auto same = m_bySize.find(size);
    if (same != m_bySize.end() && !same->second.empty() && same->second.back() == index) same->second.pop_back();
}

bool EarlierEntries::Find(HANDLE h, uint64_t size, const std::deque<Entry>& entries, const std::function<void()>& drain,
                          const SourceRead& read, const StoredRead& stored, size_t& found) const
{
    auto same = m_bySize.find(size);
    if (same == m_bySize.end() || same->second.empty()) return false;
    uint32_t crc = 0;
    // One CRC serves every candidate. If the file cannot be read whole, no candidate is tried and
    // the file is rewound below.
    if (CrcOf(h, size, crc, read)) {
        for (size_t index : same->second) {
            // drain lets pending work finish, so complete and crc are filled in; the entry is then
            // read again.
            if (!entries[index].complete) drain();
            const Entry& earlier = entries[index];
            // For example, a same-size entry with a different CRC is skipped without inflating
            // anything.
            if (!earlier.complete || earlier.crc != crc || earlier.uncompressed != size) continue;
            if (!SameAsStored(earlier, h, read, stored)) continue;
            found = index;
            return true;
        }
    }
    // Reached on every miss after a size match, because the file has been read; rewinding lets the
    // caller deflate it from its start.
    if (!Rewind(h)) throw Error(L"Cannot rewind a source file");
    return false;
}

}  // namespace pelmo::zip
