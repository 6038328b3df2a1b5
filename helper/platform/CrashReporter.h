// Last line of defence: anything nothing else handles (an unhandled SEH
// exception on any thread, std::terminate, an exception escaping a thread
// body) shows "An error occurred in the application." and appends a bug
// report to "bugreport.txt" beside the program, which never grows beyond
// 100000 bytes. Also the guard that turns a hardware fault inside one
// gathering step into a failure of that step.
// Nothing here raises.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include "platform/Text.h"
#include "platform/win.h"

namespace pelmo {

constexpr size_t kBugReportLimit = 100000;
// Stack kept on a thread inside a FaultScope for the handlers after an
// overflow (bytes), where the system can keep it.
constexpr unsigned long kOverflowReserve = 64 * 1024;

// Installs the process-wide handlers; call once at start-up.
void InstallCrashReporter();

// Keeps kOverflowReserve of the calling thread's stack for the handlers
// after a stack overflow (SetThreadStackGuarantee: Vista, XP x64; elsewhere
// a thread has only the system's guard page), and, in the program's own
// process, arms the guard page above it (ArmStackGuard). Every thread body
// calls it first, and the first FaultScope of a thread does.
void KeepStackForOverflow();

// Puts a guard page at the lowest place a stack may grow to before the
// overflow, just above the stack kept for the handlers, where that page is
// committed and unguarded, and sets the stack limit to it. Two cases have
// it so: a system that commits a thread's whole stack and guards only its
// last page (Wine: the overflow would then come with no stack left for any
// handler), and a stack whose overflow was thrown as a fault (the system
// leaves it no guard: a second overflow would end the process without a
// word). Only on the calling thread's own stack, with room for an unwinder
// below the caller, whose frame must be above every frame of an overflow;
// false otherwise. KeepStackForOverflow calls it in the program's own
// process, and the end of the catch that took an overflow does.
bool ArmStackGuard();

// Reports a failure that escaped a thread body (text: what escaped), shows
// the dialog and ends the process.
[[noreturn]] void ReportFatal(const std::wstring& what);

// Appends one report to the file, dropping the oldest whole reports so that
// the file stays within limit bytes. Exposed for tests.
void AppendBugReport(const std::wstring& path, const std::string& report, size_t limit = kBugReportLimit);

// Builds a report for an exception record and context (both may be null:
// the current thread's stack is used).
std::string BuildBugReport(const EXCEPTION_RECORD* record, CONTEXT* context, const std::wstring& what);

// A hardware fault (access violation, division by zero, ...) of this
// program's own code, thrown from the faulting instruction.
class HardwareFault : public Error {
public:
    HardwareFault(DWORD code, void* address);
    // The end of the catch that took an overflow gives the stack its guard
    // page back (ArmStackGuard).
    ~HardwareFault() override;
    DWORD Code() const { return m_code; }
    void* Address() const { return m_address; }

private:
    DWORD m_code;
    void* m_address;
};

// While one lives on a thread, a hardware fault raised by this program's
// code on that thread (a stack overflow too, where the system keeps stack
// for the handlers) is thrown as HardwareFault, so the stack unwinds
// normally: destructors run, locks are released, settings restored. Faults
// in other modules (system DLLs that handle their own) are left alone.
class FaultScope {
public:
    FaultScope();
    ~FaultScope();
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

// Runs fn inside a FaultScope; a hardware fault ends fn (unwinding it) and
// returns false with the exception code. C++ exceptions pass through.
bool RunFaultGuarded(const std::function<void()>& fn, DWORD& faultCode);

// Every thread the tool starts calls AtWorkerThreadStart first, inside its
// fault scope, with its kind ("side", "pipe", "copy", "digest", "read",
// "pinned"). The product sets no probe; the test build sets one that raises
// a hardware fault on the kind it is told to, to show that only the step
// owning that thread fails.
using WorkerProbe = void (*)(const wchar_t* kind);
void SetWorkerProbe(WorkerProbe probe);
void AtWorkerThreadStart(const wchar_t* kind);

// Runs work as the body of a helper thread that the caller joins: inside
// a fault scope, after AtWorkerThreadStart(kind); whatever escapes it, a
// hardware fault included, is kept in failure for the caller to raise again
// once joined. Raises nothing.
void RunWorkerBody(const wchar_t* kind, const std::function<void()>& work, std::exception_ptr& failure) noexcept;

}  // namespace pelmo
