// A thread that may outlive its caller: it holds its own reference to the
// module its code lies in, so a host that unloads the library meanwhile
// cannot take the code from under it, and it drops that reference as it
// ends (FreeLibraryAndExitThread). What it works on must be its own (held
// by value or by a shared pointer).
// StartPinnedThread raises only what the allocator does.
#pragma once

#include <functional>

#include "platform/Handles.h"

namespace pelmo {

// Runs work on a new thread, inside a fault scope; its handle, or an invalid
// one when no thread could be had (work is then not run). A failure
// escaping work, a hardware fault included, ends only the thread.
UniqueHandle StartPinnedThread(std::function<void()> work);

}  // namespace pelmo
