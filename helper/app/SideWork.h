// The work a run does beside its rows, each on a pinned thread of its own
// that may outlive the run (a host that unloads the library meanwhile cannot
// take its code away): the system summary, which row 26 waits for, and the
// signature list, which the archive waits for. What such a thread makes is
// shared with it, never owned by the run alone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/RunRecord.h"
#include "platform/Handles.h"
#include "platform/SecretMask.h"
#include "platform/Text.h"

namespace pelmo {

// The side task's result, shared with its thread, which may outlive the run.
struct SideOutcome {
    std::mutex mu;
    bool done = false;
    StepOutcome outcome{L"WriteSystemInfoFile"};
};

// Starts work(gather) on a pinned thread that reports into outcome. Returns
// the thread; raises when no thread can be had.
UniqueHandle StartSideTask(const std::function<void(const std::wstring&)>& work, const std::wstring& gather,
                           const std::shared_ptr<SideOutcome>& outcome);

// The signature list being made beside the rows, shared with its thread,
// which may outlive the run.
struct SignatureWork {
    std::function<LineList()> make;
    UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::mutex mu;
    std::string bytes;  // the member, once made
    MaskCounts masked;  // what its lines masked
};

// Starts make on a pinned thread; null when no thread (or event) could be
// had, and the list is then made when the archive needs it. Raises nothing.
std::shared_ptr<SignatureWork> StartSignatureWork(const std::function<LineList()>& make);

// A member's lines made inside a guard: a failure, a hardware fault
// included, costs that member's lines only, never the archive; the member
// then says what failed. Credentials in the lines are masked and counted.
std::string GuardedMemberBytes(const wchar_t* name, const std::function<LineList()>& make, MaskCounts& masked);

}  // namespace pelmo
