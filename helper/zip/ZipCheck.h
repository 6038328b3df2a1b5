// Reads an archive back the way an unpacker does: the central directory
// (ZIP64 records included), each entry's local header, and every entry's
// data inflated and compared with its CRC-32 and sizes. Streams through
// fixed buffers, so memory stays bounded whatever the archive's size.
// Nothing here raises: a fault in the archive is the answer, naming the entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win.h"

namespace pelmo::zip {

struct CheckResult {
    bool ok = false;
    uint64_t entries = 0;  // entries checked before the first failure
    std::wstring entry;    // the failing entry's name, when one is to blame
    std::wstring reason;
};

struct CheckOptions {
    unsigned threads = 0;  // 0: one per processor, at most 4
    // Called on the thread that checks entry i, before its data are read
    // (tests raise a fault there).
    std::function<void(size_t)> beforeEntry;
};

// The entries' data are checked on worker threads, each inside a fault
// scope: a hardware fault there, or a worker that cannot start, costs no
// more than a failed check (or fewer threads).
CheckResult CheckArchive(const std::wstring& path, const CheckOptions& options = {});
// The same through an open handle (read access), which every thread shares:
// the archive checked is the one the handle holds, whatever its name. (Named
// apart: a wchar_t* would take a HANDLE overload before a std::wstring one.)
CheckResult CheckOpenArchive(HANDLE file, const CheckOptions& options = {});

}  // namespace pelmo::zip
