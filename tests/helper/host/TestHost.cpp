// Test host: loads PelmoHelper.dll the way another product does and runs one
// gathering with this process's command line, recording the progress
// messages its window receives. Writes "archive=<path>" and one
// "progress=<wParam>,<lParam>" line per message, then "elapsed=<ms>" (the
// gathering call alone) and "peak=<bytes>" (the process's peak working set),
// in UTF-8, to the file named by PELMO_HOST_OUT.
//   PELMO_HOST_BUFFER=N   the archive path buffer holds N characters; the
//                         call's return value goes in "returned=<n>"
//   PELMO_HOST_CYCLE=1    after the gathering: FreeLibrary ("loaded_after_free=
//                         0|1"), raise and handle an exception, OutputDebugString,
//                         then load the library again and gather again
//                         ("archive2=", "returned2=")
//   PELMO_HOST_BOUND=S    a gathering that has not ended after S seconds
//                         (default 1800) ends the host with code 8
// A host that cannot do its work says why on stderr and ends with its own
// code: 3 the library does not load, 4 no export, 5 the output file, 6 the
// second load, 7 no window (no display), 8 the bound ran out, 9 an exception
// nobody handled (its code and place are printed: the shell sees only the
// low byte of a Windows exit code, so 0x80000001 and 1 look the same).
#include "platform/win.h"

#include <psapi.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/OptionalApi.h"
#include "platform/Text.h"

namespace {

constexpr UINT kProgress = 1281;
constexpr UINT kDone = WM_APP + 1;
std::vector<std::pair<WPARAM, LPARAM>> g_messages;

using DoGatherInfoFn = int(WINAPI*)(HWND, int, wchar_t*, int);

struct Run {
    DoGatherInfoFn fn;
    HWND window;
    int limit;
    std::wstring archive;
    ULONGLONG elapsedMs = 0;
    int bufferChars = 32768;
    int returned = 0;
};

LRESULT CALLBACK WndProc(HWND h, UINT msg, WPARAM w, LPARAM l)
{
    if (msg == kProgress) {
        g_messages.emplace_back(w, l);
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

DWORD WINAPI Worker(void* p)
{
    auto* run = static_cast<Run*>(p);
    // One character more than the call is told, to see it write no further.
    std::vector<wchar_t> buf(size_t(run->bufferChars) + 2, L'#');
    buf.back() = L'\0';
    const ULONGLONG start = pelmo::TickCount64();
    run->returned = run->fn(run->window, run->limit, buf.data(), run->bufferChars);
    run->elapsedMs = pelmo::TickCount64() - start;
    if (buf[size_t(run->bufferChars)] != L'#') run->returned = -1000000;  // wrote past the buffer
    run->archive = buf.data();
    PostMessageW(run->window, kDone, 0, 0);
    return 0;
}

// Runs one gathering on a worker thread while this thread pumps the
// window's messages, until the worker has ended (its kDone is one more
// message; the end of the thread is what is waited for) or the bound runs
// out. False when it ran out.
bool Gather(Run& run, DWORD boundMs)
{
    HANDLE worker = CreateThread(nullptr, 0, Worker, &run, 0, nullptr);
    if (!worker) {
        fwprintf(stderr, L"PelmoTestHost: cannot start the worker thread (error %lu)\n", GetLastError());
        return false;
    }
    const ULONGLONG end = pelmo::TickCount64() + boundMs;
    MSG msg;
    for (;;) {
        const ULONGLONG now = pelmo::TickCount64();
        if (now >= end) {
            fwprintf(stderr, L"PelmoTestHost: the gathering did not end within %lu s\n", boundMs / 1000);
            return false;
        }
        const DWORD wait = MsgWaitForMultipleObjects(1, &worker, FALSE, DWORD(end - now), QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (wait == WAIT_OBJECT_0) break;
        if (wait == WAIT_FAILED) {
            fwprintf(stderr, L"PelmoTestHost: waiting for the worker failed (error %lu)\n", GetLastError());
            return false;
        }
    }
    CloseHandle(worker);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return true;
}

// The host's own last word on an exception nobody handled: its code and
// where it happened, on stderr, then exit code 9.
LONG WINAPI HostUnhandled(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* r = ep->ExceptionRecord;
    wchar_t module[MAX_PATH] = L"?";
    HMODULE owner = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(r->ExceptionAddress), &owner))
        GetModuleFileNameW(owner, module, MAX_PATH);
    fwprintf(stderr, L"PelmoTestHost: unhandled exception 0x%08lX at %p (%ls+0x%llx) on thread %lu\n",
             r->ExceptionCode, r->ExceptionAddress, module,
             static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(r->ExceptionAddress) -
                                             reinterpret_cast<ULONG_PTR>(owner)),
             GetCurrentThreadId());
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 9);
    return EXCEPTION_EXECUTE_HANDLER;
}

constexpr DWORD kHostException = 0xE0504C4D;
int g_handled = 0;

LONG CALLBACK HostHandler(EXCEPTION_POINTERS* ep)
{
    if (ep->ExceptionRecord->ExceptionCode != kHostException) return EXCEPTION_CONTINUE_SEARCH;
    ++g_handled;
    return EXCEPTION_CONTINUE_EXECUTION;
}

std::wstring Env(const wchar_t* name)
{
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

int wmain()
{
    SetUnhandledExceptionFilter(HostUnhandled);
    std::wstring bound = Env(L"PELMO_HOST_BOUND");
    const DWORD boundMs = DWORD(bound.empty() ? 1800 : _wtoi(bound.c_str())) * 1000;
    std::wstring out = Env(L"PELMO_HOST_OUT");
    std::wstring dll = Env(L"PELMO_DLL");
    if (dll.empty()) dll = pelmo::ApplicationFolder() + L"PelmoHelper.dll";
    HMODULE lib = LoadLibraryW(dll.c_str());
    if (!lib) {
        fwprintf(stderr, L"cannot load %ls\n", dll.c_str());
        return 3;
    }
    auto fn = reinterpret_cast<DoGatherInfoFn>(reinterpret_cast<void*>(GetProcAddress(lib, "DoGatherInfo")));
    if (!fn) {
        fwprintf(stderr, L"no DoGatherInfo export\n");
        return 4;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PelmoTestHost";
    RegisterClassW(&wc);
    HWND window = CreateWindowW(L"PelmoTestHost", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                                wc.hInstance, nullptr);
    if (!window) {
        // Without a window (no display, most often) the library's progress
        // messages have nowhere to go: fail now, with the reason.
        const DWORD error = GetLastError();
        std::wstring display = Env(L"DISPLAY");
        fwprintf(stderr, L"PelmoTestHost: cannot make its window (error %lu, DISPLAY=%ls)\n", error,
                 display.empty() ? L"(unset)" : display.c_str());
        return 7;
    }
    std::wstring limit = Env(L"PELMO_OTHERINFO_LIMIT");
    std::wstring bufferChars = Env(L"PELMO_HOST_BUFFER");
    Run run{fn, window, limit.empty() ? 0 : _wtoi(limit.c_str()), {}};
    if (!bufferChars.empty()) run.bufferChars = _wtoi(bufferChars.c_str());
    if (!Gather(run, boundMs)) return 8;
    std::string extra;
    if (Env(L"PELMO_HOST_CYCLE") == L"1") {
        // The host goes on after it let the library go: an exception it
        // raises and handles itself, and OutputDebugString (which raises one
        // inside), must not meet a handler the library left behind.
        FreeLibrary(lib);
        extra += std::string("loaded_after_free=") + (GetModuleHandleW(L"PelmoHelper.dll") ? "1" : "0") + "\n";
        PVOID own = AddVectoredExceptionHandler(0, HostHandler);
        RaiseException(kHostException, 0, 0, nullptr);
        extra += "handled=" + std::to_string(g_handled) + "\n";
        OutputDebugStringW(L"PelmoTestHost: after FreeLibrary");
        RemoveVectoredExceptionHandler(own);
        lib = LoadLibraryW(dll.c_str());
        fn = lib ? reinterpret_cast<DoGatherInfoFn>(reinterpret_cast<void*>(GetProcAddress(lib, "DoGatherInfo"))) : nullptr;
        if (!fn) {
            fwprintf(stderr, L"cannot load %ls again\n", dll.c_str());
            return 6;
        }
        Run again{fn, window, run.limit, {}};
        again.bufferChars = run.bufferChars;
        if (!Gather(again, boundMs)) return 8;
        extra += "archive2=" + pelmo::ToUtf8(again.archive) + "\n";
        extra += "returned2=" + std::to_string(again.returned) + "\n";
        FreeLibrary(lib);
    }

    std::string text = "archive=" + pelmo::ToUtf8(run.archive) + "\n";
    for (auto& m : g_messages) text += "progress=" + std::to_string(m.first) + "," + std::to_string(m.second) + "\n";
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    text += "elapsed=" + std::to_string(run.elapsedMs) + "\n";
    text += "peak=" + std::to_string(counters.PeakWorkingSetSize) + "\n";
    text += "returned=" + std::to_string(run.returned) + "\n" + extra;
    if (!out.empty()) {
        FILE* f = _wfopen(out.c_str(), L"wb");
        if (!f) {
            fwprintf(stderr, L"cannot write %ls (errno %d)\n", out.c_str(), errno);
            return 5;
        }
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    } else {
        fwrite(text.data(), 1, text.size(), stdout);
    }
    return 0;
}
