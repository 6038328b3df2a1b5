// Files whose bytes an entry already in the archive holds: such a file
// gets that entry's stored stream again instead of being deflated anew.
// Deflate is deterministic, so the archive is byte for byte what deflating
// the file again would have made.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/win.h"
#include "zip/ZipRecords.h"

namespace pelmo::zip {

// Reads from a source file, as ReadFile does.
using SourceRead = std::function<BOOL(HANDLE, void*, DWORD, DWORD*)>;
// Reads n bytes the archive holds already, at offset; false when the
// platform refuses.
using StoredRead = std::function<bool(uint64_t offset, void* data, DWORD n)>;

class EarlierEntries {
public:
    // Entry index, of size bytes at open, may be matched from now on.
    void Add(uint64_t size, size_t index) { m_bySize[size].push_back(index); }
    // Entry index, the last added for size, is taken back.
    void DropLast(uint64_t size, size_t index);
    // An earlier entry whose bytes equal those of the file h holds (size
    // bytes, read from where it stands): same size, same CRC-32, then its
    // stored stream inflated and compared byte by byte. drain is called
    // before an entry not yet complete is looked at (its stream and CRC come
    // with its last piece). False when there is none; the file is then
    // rewound if anything of it was read, and a file that cannot be rewound
    // raises.
    bool Find(HANDLE h, uint64_t size, const std::deque<Entry>& entries, const std::function<void()>& drain,
              const SourceRead& read, const StoredRead& stored, size_t& found) const;

private:
    // Entries by their size at open.
    std::unordered_map<uint64_t, std::vector<size_t>> m_bySize;
};

}  // namespace pelmo::zip
