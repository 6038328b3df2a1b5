#include "platform/CrashReporter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

const char kMarker[] = "==== Pelmo Helper bug report ====";
std::atomic<bool> g_reporting{false};

// ---- fault guard -------------------------------------------------------
//
// A hardware fault raised by this program's own code on a thread inside a
// FaultScope is turned into a C++ exception thrown from the faulting
// instruction: the handler makes the thread continue in a small entry that
// "calls" ThrowFault as if the faulting instruction had done so. The code is
// built with -fnon-call-exceptions, so the unwinder knows every instruction
// that may trap, and every destructor between the fault and the catch runs.

DWORD ScopeSlot()
{
    static const DWORD slot = TlsAlloc();
    return slot;
}
DWORD CodeSlot()
{
    static const DWORD slot = TlsAlloc();
    return slot;
}
// Set on a thread whose stack overflow was thrown as a fault: its stack has
// no guard page until ArmStackGuard puts one back.
DWORD OverflowSlot()
{
    static const DWORD slot = TlsAlloc();
    return slot;
}
uintptr_t ScopeDepth() { return reinterpret_cast<uintptr_t>(TlsGetValue(ScopeSlot())); }
void SetScopeDepth(uintptr_t d) { TlsSetValue(ScopeSlot(), reinterpret_cast<void*>(d)); }

// The running thread's information block. GCC 12 takes the segment read
// behind NtCurrentTeb for an access to an empty array and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
__attribute__((noinline)) NT_TIB* CurrentTib()
{
    return reinterpret_cast<NT_TIB*>(NtCurrentTeb());
}
#pragma GCC diagnostic pop

bool IsFloatingPointFault(DWORD code)
{
    switch (code) {
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_INEXACT_RESULT:
        return true;
    default:
        return false;
    }
}

bool IsHardwareFault(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
        return true;
    default:
        return IsFloatingPointFault(code);  // not C++ exceptions, breakpoints, stack overflow
    }
}

}  // namespace

// Thrown in place of the faulting instruction; the code and address were
// kept by the handler for this thread.
extern "C" [[noreturn]] __attribute__((noinline, used)) void PelmoThrowFault()
{
    auto* record = static_cast<EXCEPTION_RECORD*>(TlsGetValue(CodeSlot()));
    const DWORD code = record ? record->ExceptionCode : 0;
    void* const address = record ? record->ExceptionAddress : nullptr;
    delete record;
    TlsSetValue(CodeSlot(), nullptr);
    throw HardwareFault(code, address);
}

// The entry the handler resumes the thread in, with the return address it
// should see (faulting instruction + 1, so the unwinder looks up exactly the
// faulting instruction) in the accumulator; it pushes it and goes on as a
// call would. On x64 a frame with its own unwind data realigns the stack.
extern "C" void PelmoFaultEntry();
#ifdef _WIN64
asm(R"(
    .text
    .globl PelmoFaultEntry
    .def PelmoFaultEntry; .scl 2; .type 32; .endef
PelmoFaultEntry:
    pushq %rax
    .def PelmoFaultFrame; .scl 3; .type 32; .endef
    .seh_proc PelmoFaultFrame
PelmoFaultFrame:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    andq $-16, %rsp
    subq $32, %rsp
    call PelmoThrowFault
    int3
    .seh_endproc
)");
#else
asm(R"(
    .text
    .globl _PelmoFaultEntry
    .def _PelmoFaultEntry; .scl 2; .type 32; .endef
_PelmoFaultEntry:
    pushl %eax
    jmp _PelmoThrowFault
)");
#endif

namespace {

// Bytes of stack below sp that the thread may still use: down to the
// bottom of its reserve (the allocation the stack lives in), less the guard
// page, not merely down to the pages committed so far.
DWORD_PTR UsableStackBelow(DWORD_PTR sp)
{
    MEMORY_BASIC_INFORMATION mbi{};
    if (!VirtualQuery(reinterpret_cast<void*>(sp), &mbi, sizeof(mbi))) return 0;
    const DWORD_PTR bottom = DWORD_PTR(mbi.AllocationBase) + 2 * 4096;
    return sp > bottom ? sp - bottom : 0;
}

// The least stack a thrown fault needs to unwind (the handler, the
// unwinder and the catch's own frames).
constexpr DWORD_PTR kUnwindStack = 16 * 1024;

// A floating-point fault leaves its exception pending in the status word;
// resumed as it is, the next floating-point instruction (the unwinder's or
// a destructor's) would fault again. Clears the pending flags, the
// summary and the busy bit (x87), and the SSE flags, in the context the
// thread resumes with.
void ClearFloatingPointStatus(CONTEXT* c)
{
#ifdef _WIN64
    c->FltSave.StatusWord &= 0x7F00;
    c->FltSave.MxCsr &= ~0x3Fu;
    c->MxCsr &= ~0x3Fu;
#else
    if ((c->ContextFlags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT) c->FloatSave.StatusWord &= 0x7F00;
    if ((c->ContextFlags & CONTEXT_EXTENDED_REGISTERS) == CONTEXT_EXTENDED_REGISTERS) {
        // The FXSAVE image: MXCSR at byte 24.
        auto* mxcsr = reinterpret_cast<DWORD*>(c->ExtendedRegisters + 24);
        *mxcsr &= ~0x3Fu;
    }
#endif
}

// True when the unwinder can take the thread from the faulting instruction
// as PelmoFaultEntry presents it: as a call made by that instruction. A
// hardware fault of a function's body is so; a stack overflow may also be
// raised by a push of a prologue (x64 unwind data then undoes a push that
// never happened) or in code without unwind data. Those are not diverted.
bool UnwindsFromHere(const CONTEXT* c)
{
#ifdef _WIN64
    DWORD64 base = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(c->Rip, &base, nullptr);
    if (!fn) return false;
    // UNWIND_INFO: version and flags, then the prologue's size in bytes.
    const auto* info = reinterpret_cast<const BYTE*>(base + fn->UnwindData);
    return c->Rip - (base + fn->BeginAddress) >= info[1];
#else
    (void)c;  // DWARF unwind rules are looked up at the instruction itself
    return true;
#endif
}

// Sends the thread into PelmoFaultEntry when the fault is this program's to
// recover: a hardware fault or a stack overflow, in this image, on a thread
// inside a FaultScope, with enough stack left to unwind. After an overflow
// that is the stack the system keeps for its handlers (KeepStackForOverflow:
// where only a guard page is kept, too little, and the overflow goes on to
// the system's handlers and the report). Everything else goes on too.
bool DivertFault(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* r = ep->ExceptionRecord;
    const bool overflow = r->ExceptionCode == EXCEPTION_STACK_OVERFLOW;
    if (!(IsHardwareFault(r->ExceptionCode) || overflow) || ScopeDepth() == 0) return false;
    if (ModuleOfAddress(r->ExceptionAddress) != ThisModule()) return false;
    if (r->ExceptionAddress == reinterpret_cast<void*>(&PelmoFaultEntry)) return false;  // the stack is gone
    if (TlsGetValue(CodeSlot())) return false;  // a fault while the last one is thrown
    CONTEXT* c = ep->ContextRecord;
    NT_TIB* tib = CurrentTib();
#ifdef _WIN64
    const DWORD_PTR sp = DWORD_PTR(c->Rsp);
#else
    const DWORD_PTR sp = DWORD_PTR(c->Esp);
#endif
    if (sp > DWORD_PTR(tib->StackBase) || UsableStackBelow(sp) < kUnwindStack) return false;
    if (overflow && !UnwindsFromHere(c)) return false;
    auto* kept = new (std::nothrow) EXCEPTION_RECORD(*r);
    if (!kept) return false;
    TlsSetValue(CodeSlot(), kept);
    if (overflow) TlsSetValue(OverflowSlot(), reinterpret_cast<void*>(1));
    if (IsFloatingPointFault(r->ExceptionCode)) ClearFloatingPointStatus(c);
#ifdef _WIN64
    c->Rax = c->Rip + 1;
    c->Rip = DWORD64(reinterpret_cast<void*>(&PelmoFaultEntry));
#else
    c->Eax = c->Eip + 1;
    c->Eip = DWORD(reinterpret_cast<void*>(&PelmoFaultEntry));
#endif
    return true;
}

// Set by InstallCrashReporter: the process is the program itself, whose
// crashes this reporter owns (the library leaves its host's to the host).
std::atomic<bool> g_ownProcess{false};

[[noreturn]] void ReportAndEnd(const EXCEPTION_RECORD* record, CONTEXT* context, const std::wstring& what);

LONG CALLBACK FaultHandler(EXCEPTION_POINTERS* ep)
{
    if (DivertFault(ep)) return EXCEPTION_CONTINUE_EXECUTION;
    // A stack overflow no step can take: the system's own search for a
    // handler may need more stack than is left before it reaches the
    // unhandled-exception filter (64-bit Wine ends the thread there, and the
    // process hangs without a word). The program reports it here, from a
    // thread of its own.
    if (ep->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW && g_ownProcess)
        ReportAndEnd(ep->ExceptionRecord, ep->ContextRecord, L"unhandled exception");
    return EXCEPTION_CONTINUE_SEARCH;
}

// The vectored handler, where the system has one (XP on); on Windows 2000
// the unhandled-exception filter diverts instead. The handler is never
// removed, so the module that holds it is pinned first, for the life of the
// process: a host that frees the library keeps its code mapped, and the
// next exception anywhere in the host (OutputDebugString raises one) still
// finds the handler there.
void InstallFaultHandler()
{
    static const PVOID handler = [] {
        PinThisModule();
        return AddFirstVectoredHandler(FaultHandler);
    }();
    (void)handler;
}

// ---- report ------------------------------------------------------------

WorkerProbe g_workerProbe = nullptr;

std::string ModuleAndOffset(DWORD_PTR address)
{
    if (HMODULE module = ModuleOfAddress(reinterpret_cast<const void*>(address))) {
        std::string name = ToUtf8(ExtractFileName(ModuleFileName(module)));
        char buf[64];
        snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(address - DWORD_PTR(module)));
        return name + buf;
    }
    return "?";
}

std::string Hex(DWORD_PTR v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%0*llx", int(sizeof(void*) * 2), static_cast<unsigned long long>(v));
    return buf;
}

// Return addresses of the stack described by context, at most max.
std::vector<DWORD_PTR> WalkStack(CONTEXT context, size_t max)
{
    std::vector<DWORD_PTR> frames;
#ifdef _WIN64
    for (size_t i = 0; i < max && context.Rip; ++i) {
        frames.push_back(DWORD_PTR(context.Rip));
        DWORD64 base = 0;
        PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(context.Rip, &base, nullptr);
        if (!fn) {
            // A leaf function: the return address is on top of the stack.
            if (IsBadReadPtr(reinterpret_cast<void*>(context.Rsp), 8)) break;
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            context.Rsp += 8;
            continue;
        }
        void* handlerData = nullptr;
        DWORD64 frame = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, context.Rip, fn, &context, &handlerData, &frame, nullptr);
    }
#else
    NT_TIB* tib = CurrentTib();
    DWORD_PTR low = DWORD_PTR(tib->StackLimit), high = DWORD_PTR(tib->StackBase);
    frames.push_back(context.Eip);
    DWORD_PTR ebp = context.Ebp;
    while (frames.size() < max && ebp >= low && ebp + 8 <= high && (ebp & 3) == 0) {
        DWORD_PTR ret = reinterpret_cast<DWORD_PTR*>(ebp)[1];
        DWORD_PTR next = reinterpret_cast<DWORD_PTR*>(ebp)[0];
        if (!ret) break;
        frames.push_back(ret);
        if (next <= ebp) break;
        ebp = next;
    }
#endif
    return frames;
}

void ShowDialog()
{
    MessageBoxW(nullptr, L"An error occurred in the application.", L"Pelmo Helper V9",
                MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
}

// True when less than bytes of usable stack are left below the caller. Kept
// out of line: its CONTEXT must not take stack from a caller that has none.
__attribute__((noinline)) bool ShortOfStackHere(DWORD_PTR bytes)
{
    CONTEXT here{};
    CaptureContext(here);
#ifdef _WIN64
    const DWORD_PTR sp = DWORD_PTR(here.Rsp);
#else
    const DWORD_PTR sp = DWORD_PTR(here.Esp);
#endif
    return UsableStackBelow(sp) < bytes;
}

[[noreturn]] void ReportAndEnd(const EXCEPTION_RECORD* record, CONTEXT* context, const std::wstring& what)
{
    if (g_reporting.exchange(true)) {
        // A second failure while reporting: end at once.
        TerminateProcess(GetCurrentProcess(), 1);
        for (;;) Sleep(INFINITE);
    }
    // After a stack overflow (or on any thread short of stack) the report is
    // made on a thread of its own, with a whole stack.
    struct Report {
        const EXCEPTION_RECORD* record;
        CONTEXT* context;
        const std::wstring* what;
        static DWORD WINAPI Write(void* p)
        {
            auto* r = static_cast<Report*>(p);
            try {
                AppendBugReport(ApplicationFolder() + L"bugreport.txt", BuildBugReport(r->record, r->context, *r->what));
            } catch (...) {
            }
            ShowDialog();
            return 0;
        }
    } report{record, context, &what};
    const bool shortOfStack =
        (record && record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) || ShortOfStackHere(256 * 1024);
    HANDLE writer = shortOfStack ? CreateThread(nullptr, 1 << 20, &Report::Write, &report, 0, nullptr) : nullptr;
    if (writer) {
        WaitForSingleObject(writer, INFINITE);
        CloseHandle(writer);
    } else {
        Report::Write(&report);
    }
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) Sleep(INFINITE);
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* ep)
{
    if (DivertFault(ep)) return EXCEPTION_CONTINUE_EXECUTION;
    ReportAndEnd(ep->ExceptionRecord, ep->ContextRecord, L"unhandled exception");
}

void OnTerminate()
{
    std::wstring what = L"std::terminate";
    if (std::exception_ptr p = std::current_exception()) {
        try {
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            what += L": " + FromUtf8(e.what());
        } catch (...) {
            what += L": unknown exception";
        }
    }
    ReportAndEnd(nullptr, nullptr, what);
}

}  // namespace

HardwareFault::HardwareFault(DWORD code, void* address)
    : Error(Format(L"Exception 0x%08lX at %ls", code, FromUtf8(ModuleAndOffset(DWORD_PTR(address))).c_str())), m_code(code),
      m_address(address)
{
}

FaultScope::FaultScope()
{
    InstallFaultHandler();
    if (ScopeDepth() == 0) KeepStackForOverflow();
    SetScopeDepth(ScopeDepth() + 1);
}

void SetWorkerProbe(WorkerProbe probe) { g_workerProbe = probe; }

void AtWorkerThreadStart(const wchar_t* kind)
{
    if (WorkerProbe probe = g_workerProbe) probe(kind);
}

namespace {

// Gives the thread's stack its guard page back after an overflow thrown as
// a fault, once no exception is in flight: the catch that took it has ended
// (or a scope ends after it), every frame of the overflow and of the
// unwinder is gone, and the stack is where the thread goes on from.
void RearmAfterOverflow()
{
    if (TlsGetValue(OverflowSlot()) && std::uncaught_exceptions() == 0 && ArmStackGuard())
        TlsSetValue(OverflowSlot(), nullptr);
}

}  // namespace

HardwareFault::~HardwareFault() { RearmAfterOverflow(); }

FaultScope::~FaultScope()
{
    RearmAfterOverflow();
    SetScopeDepth(ScopeDepth() - 1);
}

bool RunFaultGuarded(const std::function<void()>& fn, DWORD& faultCode)
{
    FaultScope scope;
    try {
        fn();
        return true;
    } catch (const HardwareFault& fault) {
        faultCode = fault.Code();
        return false;
    }
}

void RunWorkerBody(const wchar_t* kind, const std::function<void()>& work, std::exception_ptr& failure) noexcept
{
    try {
        FaultScope faults;
        AtWorkerThreadStart(kind);
        work();
    } catch (...) {
        failure = std::current_exception();
    }
}

std::string BuildBugReport(const EXCEPTION_RECORD* record, CONTEXT* context, const std::wstring& what)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    char line[256];
    std::string r = kMarker;
    r += "\r\n";
    snprintf(line, sizeof line, "Time: %04u-%02u-%02u %02u:%02u:%02u.%03u\r\n", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds);
    r += line;
    r += "Program: " + ToUtf8(ModuleFileName(nullptr)) + "\r\n";
    r += "What: " + ToUtf8(what) + "\r\n";
    if (record) {
        DWORD_PTR at = DWORD_PTR(record->ExceptionAddress);
        snprintf(line, sizeof line, "Exception: 0x%08lX at ", record->ExceptionCode);
        r += line + Hex(at) + " (" + ModuleAndOffset(at) + ")\r\n";
        if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
            snprintf(line, sizeof line, "Access: %s ", record->ExceptionInformation[0] == 0 ? "read of" : "write to");
            r += line + Hex(record->ExceptionInformation[1]) + "\r\n";
        }
    }
    snprintf(line, sizeof line, "Thread: %lu\r\n", GetCurrentThreadId());
    r += line;
    CONTEXT own;
    if (!context) {
        CaptureContext(own);
        context = &own;
    }
    r += "Stack:\r\n";
    for (DWORD_PTR addr : WalkStack(*context, 24)) r += "  " + Hex(addr) + "  " + ModuleAndOffset(addr) + "\r\n";
    r += "\r\n";
    return r;
}

void AppendBugReport(const std::wstring& path, const std::string& report, size_t limit)
{
    // Beside the program, a folder the user may write: the file is opened
    // once, never through a link (a link is opened as itself and refused,
    // so is a file with a second name), and read and written through that
    // handle only.
    UniqueFile f(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f) return;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(f.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        info.nNumberOfLinks != 1)
        return;
    const std::string add = report.size() > limit ? report.substr(0, limit) : report;
    // Only the newest limit - add bytes can stay: read at most those, then
    // keep them from the first report that starts among them, in one pass.
    const uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const uint64_t room = limit - add.size();
    const uint64_t keep = std::min<uint64_t>(size, room);
    std::string tail(size_t(keep), '\0');
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(size - keep);
    DWORD got = 0;
    if (keep && (!SetFilePointerEx(f.get(), at, nullptr, FILE_BEGIN) ||
                 !ReadFile(f.get(), tail.data(), DWORD(keep), &got, nullptr)))
        got = 0;
    tail.resize(got);
    if (size > room) {
        const size_t first = tail.find(kMarker);
        tail = first == std::string::npos ? std::string() : tail.substr(first);
    }
    const std::string all = tail + add;
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(f.get(), zero, nullptr, FILE_BEGIN)) return;
    if (WriteAllBytes(f.get(), all.data(), all.size())) SetEndOfFile(f.get());
}

namespace {

using StackGuaranteeFn = BOOL(WINAPI*)(PULONG);
StackGuaranteeFn StackGuaranteeApi()
{
    static const StackGuaranteeFn fn = ProcAddress<StackGuaranteeFn>(L"kernel32.dll", "SetThreadStackGuarantee");
    return fn;
}

}  // namespace

void KeepStackForOverflow()
{
    const StackGuaranteeFn fn = StackGuaranteeApi();
    if (!fn) return;
    ULONG size = 0;
    if (!fn(&size) || size < kOverflowReserve) {
        size = kOverflowReserve;
        fn(&size);
    }
    // In the program's own process only: a host's threads keep their stacks
    // as the host made them (where that matters, under Wine, the library
    // then leaves an overflow to the host).
    if (g_ownProcess) ArmStackGuard();
}

__attribute__((noinline)) bool ArmStackGuard()
{
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    const DWORD_PTR page = si.dwPageSize ? si.dwPageSize : 4096;
    volatile char here = 0;
    const DWORD_PTR top = DWORD_PTR(&here) & ~(page - 1);
    MEMORY_BASIC_INFORMATION mbi{};
    if (!VirtualQuery(reinterpret_cast<void*>(top), &mbi, sizeof mbi)) return false;
    const DWORD_PTR bottom = DWORD_PTR(mbi.AllocationBase);
    ULONG guarantee = 0;
    if (const StackGuaranteeFn fn = StackGuaranteeApi(); !fn || !fn(&guarantee)) guarantee = 0;
    const DWORD_PTR kept = std::max<DWORD_PTR>(page, (DWORD_PTR(guarantee) + page - 1) & ~(page - 1));
    // The lowest page a guard can take: above the never-usable first page
    // and the stack kept for the handlers. The system moves a guard page
    // down as the stack grows and raises the overflow when it reaches the
    // kept stack.
    const DWORD_PTR guard = bottom + page + kept;
    if (guard + page + kUnwindStack > top) return false;  // too little stack left below this frame
    // Only on the thread's own stack (a host may run the library on a stack
    // of its own making): the one allocation from the thread's stack base.
    NT_TIB* tib = CurrentTib();
    MEMORY_BASIC_INFORMATION high{};
    if (top >= DWORD_PTR(tib->StackBase) ||
        !VirtualQuery(reinterpret_cast<char*>(tib->StackBase) - 1, &high, sizeof high) ||
        DWORD_PTR(high.AllocationBase) != bottom)
        return false;
    if (!VirtualQuery(reinterpret_cast<void*>(guard), &mbi, sizeof mbi)) return false;
    // Not committed: the stack has not grown that far, and the system's own
    // guard page lies above (Windows, before any overflow).
    if (mbi.State != MEM_COMMIT || (mbi.Protect & PAGE_GUARD)) return true;
    DWORD old = 0;
    if (!VirtualProtect(reinterpret_cast<void*>(guard), page, PAGE_READWRITE | PAGE_GUARD, &old)) return false;
    // The committed stack ends at the guard again: code that probes a large
    // frame from the stack limit down (__chkstk) must not jump over it.
    if (DWORD_PTR(tib->StackLimit) < guard + page) tib->StackLimit = reinterpret_cast<void*>(guard + page);
    return true;
}

void InstallCrashReporter()
{
    g_ownProcess = true;
    KeepStackForOverflow();
    ScopeSlot();
    CodeSlot();
    OverflowSlot();
    InstallFaultHandler();
    SetUnhandledExceptionFilter(UnhandledFilter);
    std::set_terminate(OnTerminate);
}

void ReportFatal(const std::wstring& what) { ReportAndEnd(nullptr, nullptr, what); }

}  // namespace pelmo
