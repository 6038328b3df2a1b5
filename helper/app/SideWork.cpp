#include "app/SideWork.h"

#include "platform/CrashReporter.h"
#include "platform/Error.h"
#include "platform/OptionalApi.h"
#include "platform/PinnedThread.h"

namespace pelmo {

namespace {

// The side task's own copy of what it runs: it may outlive its wait.
struct SideTask {
    std::function<void(const std::wstring&)> work;
    std::wstring gatherFolder;
    std::shared_ptr<SideOutcome> outcome;
};

// The side task's thread body: a pinned thread, so a host that unloads the
// library meanwhile cannot take its code away.
void SideTaskBody(const SideTask& task)
{
    // A failure here, a hardware fault included, must never end the
    // process; the driver sees only that the thread has ended.
    const ULONGLONG start = TickCount64();
    bool ok = true;
    std::wstring error;
    try {
        FaultScope faults;
        DWORD fault = 0;
        if (!RunFaultGuarded([&] {
                AtWorkerThreadStart(L"side");
                task.work(task.gatherFolder);
            }, fault))
            throw Error(Format(L"Exception 0x%08lX", fault));
    } catch (...) {
        ok = false;
        try {
            error = CurrentErrorText();
        } catch (...) {
        }
    }
    try {
        std::lock_guard<std::mutex> lock(task.outcome->mu);
        task.outcome->done = true;
        task.outcome->outcome.ok = ok;
        task.outcome->outcome.ms = TickCount64() - start;
        task.outcome->outcome.error = error;
    } catch (...) {
    }
}

}  // namespace

UniqueHandle StartSideTask(const std::function<void(const std::wstring&)>& work, const std::wstring& gather,
                           const std::shared_ptr<SideOutcome>& outcome)
{
    auto task = std::make_shared<SideTask>(SideTask{work, gather, outcome});
    UniqueHandle h = StartPinnedThread([task] { SideTaskBody(*task); });
    if (!h) throw Error(L"CreateThread failed");
    return h;
}

std::shared_ptr<SignatureWork> StartSignatureWork(const std::function<LineList()>& make)
{
    try {
        auto work = std::make_shared<SignatureWork>();
        if (!work->done || !make) return nullptr;
        work->make = make;
        UniqueHandle thread = StartPinnedThread([work] {
            // Done on every way out, so the archive never waits in vain.
            struct Done {
                HANDLE event;
                ~Done() { SetEvent(event); }
            } done{work->done.get()};
            FaultScope faults;
            MaskCounts masked;
            std::string bytes = GuardedMemberBytes(L"Signatures.txt", work->make, masked);
            std::lock_guard<std::mutex> lock(work->mu);
            work->bytes = std::move(bytes);
            work->masked = masked;
        });
        if (thread) return work;
    } catch (...) {
        // Made when the archive needs it.
    }
    return nullptr;
}

std::string GuardedMemberBytes(const wchar_t* name, const std::function<LineList()>& make, MaskCounts& masked)
{
    LineList lines;
    try {
        DWORD fault = 0;
        if (!RunFaultGuarded([&] { lines = make(); }, fault)) throw Error(Format(L"Exception 0x%08lX", fault));
    } catch (...) {
        lines = {std::wstring(name) + L" could not be made: " + CurrentErrorText()};
    }
    MaskSecretLines(lines, masked);
    return LineListBytes(lines);
}

}  // namespace pelmo
