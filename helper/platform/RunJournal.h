// What a run did that its report files do not show: the files a copy or the
// packing left out, with the reason, and the bounds that were reached. Any
// thread may note; the driver starts a new journal with every run. Nothing
// here raises.
#pragma once

#include <string>
#include <vector>

#include "platform/win.h"

namespace pelmo {

enum class LeftOutReason {
    CannotOpen,      // the platform refused to open it (the detail has the error)
    Locked,          // held or locked by another program
    Vanished,        // gone between listing and reading
    Link,            // a link, or reached through one: never followed
    HiddenOrSystem,  // hidden or system entries are not packed
    TooDeep,         // beyond the depth bound of the walk
    ReadError,       // a read failed part-way (the detail has the offset)
    CannotCopy,      // the copy failed otherwise (the detail has the error)
    HardLink,        // a file with more than one name: its bytes may belong to a file the user could not read
};
constexpr int kLeftOutReasons = 9;
// "could not be opened", "locked", ... as the run record writes them.
const wchar_t* LeftOutReasonText(LeftOutReason reason);
// The reason a platform error gives for a file that could not be opened or copied.
LeftOutReason ReasonOfError(DWORD error, LeftOutReason otherwise);

struct LeftOutFile {
    std::wstring path;
    LeftOutReason reason;
    std::wstring detail;
};
struct BoundReached {
    std::wstring what;  // the command or the step
    DWORD afterMs;
};

// A new, empty journal.
void StartJournal();
void JournalLeftOut(const std::wstring& path, LeftOutReason reason, const std::wstring& detail = L"");
void JournalBoundReached(const std::wstring& what, DWORD afterMs);
std::vector<LeftOutFile> JournalLeftOutFiles();
std::vector<BoundReached> JournalBounds();
// How many notes were dropped because the journal was full.
size_t JournalDropped();

}  // namespace pelmo
