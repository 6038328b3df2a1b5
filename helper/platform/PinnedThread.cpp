#include "platform/PinnedThread.h"

#include <memory>

#include "platform/CrashReporter.h"
#include "platform/OptionalApi.h"

namespace pelmo {

namespace {

struct ThreadStart {
    std::function<void()> work;
    HMODULE pinned = nullptr;
};

DWORD WINAPI PinnedThreadMain(void* param)
{
    HMODULE pinned = nullptr;
    {
        std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(param));
        pinned = start->pinned;
        // A failure here, a hardware fault included, stays with the thread;
        // what the work owes its owner it reports itself.
        std::exception_ptr failure;
        RunWorkerBody(L"pinned", start->work, failure);
    }
    if (pinned) FreeLibraryAndExitThread(pinned, 0);
    return 0;
}

}  // namespace

UniqueHandle StartPinnedThread(std::function<void()> work)
{
    auto start = std::make_unique<ThreadStart>();
    start->work = std::move(work);
    start->pinned = PinModuleOf(reinterpret_cast<const void*>(&PinnedThreadMain));
    const HMODULE pinned = start->pinned;
    UniqueHandle thread(CreateThread(nullptr, 0, PinnedThreadMain, start.get(), 0, nullptr));
    if (thread)
        start.release();  // the thread owns it now
    else if (pinned)
        FreeLibrary(pinned);
    return thread;
}

}  // namespace pelmo
