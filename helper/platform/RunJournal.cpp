#include "platform/RunJournal.h"

#include <mutex>

namespace pelmo {

namespace {

// Bounds the journal's memory whatever the machine holds.
constexpr size_t kMaxNotes = 50000;

struct Journal {
    std::mutex mu;
    std::vector<LeftOutFile> leftOut;
    std::vector<BoundReached> bounds;
    size_t dropped = 0;
};

Journal& TheJournal()
{
    static Journal journal;
    return journal;
}

}  // namespace

const wchar_t* LeftOutReasonText(LeftOutReason reason)
{
    switch (reason) {
    case LeftOutReason::CannotOpen: return L"could not be opened";
    case LeftOutReason::Locked: return L"locked";
    case LeftOutReason::Vanished: return L"vanished";
    case LeftOutReason::Link: return L"a link";
    case LeftOutReason::HiddenOrSystem: return L"hidden or system";
    case LeftOutReason::TooDeep: return L"beyond the depth bound";
    case LeftOutReason::ReadError: return L"read error";
    case LeftOutReason::CannotCopy: return L"could not be copied";
    case LeftOutReason::HardLink: return L"a hard link";
    }
    return L"";
}

LeftOutReason ReasonOfError(DWORD error, LeftOutReason otherwise)
{
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return LeftOutReason::Locked;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return LeftOutReason::Vanished;
    default: return otherwise;
    }
}

void StartJournal()
{
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mu);
    j.leftOut.clear();
    j.bounds.clear();
    j.dropped = 0;
}

void JournalLeftOut(const std::wstring& path, LeftOutReason reason, const std::wstring& detail)
{
    try {
        Journal& j = TheJournal();
        std::lock_guard<std::mutex> lock(j.mu);
        if (j.leftOut.size() >= kMaxNotes) {
            ++j.dropped;
            return;
        }
        j.leftOut.push_back({path, reason, detail});
    } catch (...) {
        // No memory for a note: the run goes on without it.
    }
}

void JournalBoundReached(const std::wstring& what, DWORD afterMs)
{
    try {
        Journal& j = TheJournal();
        std::lock_guard<std::mutex> lock(j.mu);
        if (j.bounds.size() >= kMaxNotes) {
            ++j.dropped;
            return;
        }
        j.bounds.push_back({what, afterMs});
    } catch (...) {
    }
}

std::vector<LeftOutFile> JournalLeftOutFiles()
{
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mu);
    return j.leftOut;
}

std::vector<BoundReached> JournalBounds()
{
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mu);
    return j.bounds;
}

size_t JournalDropped()
{
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mu);
    return j.dropped;
}

}  // namespace pelmo
