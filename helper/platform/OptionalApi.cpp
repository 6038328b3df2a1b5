/*
 * Gives the program one entry point for each Windows function that older systems lack: each is
 * looked up by name once, kept in a function-local static, and called when found, else replaced by
 * a fallback built from older calls or by a plain failure. version.dll and wtsapi32.dll are loaded
 * from the system folder on first use, and their entry points are cached in two tables that are
 * built once. The file ends by defining the four import slots that the tool chain's libraries
 * reference, each pointed at one of these wrappers.
 */
#include "platform/OptionalApi.h"

#include <atomic>
#include <vector>

#include "platform/Handles.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

// FindExInfoBasic and FILE_BASIC_INFO, which the headers of the oldest
// supported Windows do not declare.
constexpr int kFindExInfoBasic = 1;
// BasicInfo must keep the field order and types of the system's basic-information record, because
// its size is passed as the buffer length; a field added or moved here would misread what the call
// fills in.
constexpr int kFileBasicInfoClass = 0;
struct BasicInfo {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    DWORD FileAttributes;
};

}  // namespace

// A worked step: the state 0x00000002'FFFFFFF0 holds 2 wraps and a last reading of 0xFFFFFFF0. A
// reading of 0x10 is lower, so the wraps become 3 and the result is 0x00000003'00000010.
ULONGLONG ExtendTickCount(std::atomic<ULONGLONG>& state, DWORD (*readTick)(void*), void* context)
{
    // The tick is read after the state it is compared with, inside the loop:
    // a reading taken before another thread stored a later one would look
    // smaller than that one and be taken for a wrap-around. Read after the
    // load, and stored only if the state is still that load, it is never
    // older than the reading it is compared with.
    ULONGLONG old = state.load();
    // compare_exchange_weak reloads old on failure and may also fail spuriously. Either way the
    // loop takes a fresh reading against the new state, so a lost race costs one more pass.
    for (;;) {
        const DWORD now = readTick(context);
        const DWORD last = DWORD(old);
        ULONGLONG wraps = old >> 32;
        if (now < last) ++wraps;
        // The high half carries the wrap count and the low half is replaced by the reading itself,
        // so the value stored is also the next call's "last".
        const ULONGLONG next = (wraps << 32) | now;
        if (state.compare_exchange_weak(old, next)) return next;
    }
}

ULONGLONG TickCount64()
{
    using Fn = ULONGLONG(WINAPI*)();
    // The lookup runs once, thread-safely, as part of the static's initialisation; a system
    // without the export leaves fn null for the life of the process.
    static const Fn fn = ProcAddress<Fn>(L"kernel32.dll", "GetTickCount64");
    if (fn) return fn();
    // Last reading and wrap count packed in one word, so threads agree.
    static std::atomic<ULONGLONG> state{0};
    // The state starts at 0, so the first reading never counts as a wrap. The captureless lambda
    // converts to the plain pointer that readTick expects, and the unused context is null.
    return ExtendTickCount(state, [](void*) -> DWORD { return GetTickCount(); }, nullptr);
}

int CompareOrdinalNoCase(const std::wstring& a, const std::wstring& b)
{
    using Fn = int(WINAPI*)(LPCWCH, int, LPCWCH, int, BOOL);
    static const Fn fn = ProcAddress<Fn>(L"kernel32.dll", "CompareStringOrdinal");
    if (fn) {
        int r = fn(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE);
        // CompareStringOrdinal answers 1, 2 or 3 for less, equal and greater, so subtracting
        // CSTR_EQUAL gives -1, 0 or 1. A 0 answer means the call failed, and the fallback below
        // runs instead.
        if (r != 0) return r - CSTR_EQUAL;
    }
    // These are copies because CharUpperBuffW upper-cases in place, and the callers' strings must
    // not change.
    std::wstring ua = a, ub = b;
    if (!ua.empty()) CharUpperBuffW(ua.data(), DWORD(ua.size()));
    if (!ub.empty()) CharUpperBuffW(ub.data(), DWORD(ub.size()));
    // The result is reduced to -1, 0 or 1, the same range the first path gives.
    return ua.compare(ub) < 0 ? -1 : (ua == ub ? 0 : 1);
}

bool QueryBasicFileInfo(HANDLE file, FILETIME& lastWrite, DWORD& attributes)
{
    FileTimes times;
    // On failure lastWrite is left as it was; the creation and access times read on success are
    // dropped.
    if (!QueryBasicFileInfo(file, times, attributes)) return false;
    lastWrite = times.written;
    return true;
}

bool QueryBasicFileInfo(HANDLE file, FileTimes& times, DWORD& attributes)
{
    using Fn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
    static const Fn fn = ProcAddress<Fn>(L"kernel32.dll", "GetFileInformationByHandleEx");
    if (fn) {
        BasicInfo info{};
        // Any failure of the newer call, not only its absence, falls through to
        // GetFileInformationByHandle, which fills the same outputs.
        if (fn(file, kFileBasicInfoClass, &info, sizeof(info))) {
            const auto filetime = [](const LARGE_INTEGER& v) {
                // The 64-bit count is split into halves: 0x01D0000012345678 gives a low part of
                // 0x12345678 and a high part of 0x01D00000. The count is cast to unsigned before
                // the shift so the top bit does not spread.
                return FILETIME{DWORD(v.QuadPart), DWORD(uint64_t(v.QuadPart) >> 32)};
            };
            times.created = filetime(info.CreationTime);
            times.accessed = filetime(info.LastAccessTime);
            times.written = filetime(info.LastWriteTime);
            attributes = info.FileAttributes;
            return true;
        }
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // On failure the outputs are left untouched.
    if (!GetFileInformationByHandle(file, &info)) return false;
    times.created = info.ftCreationTime;
    times.accessed = info.ftLastAccessTime;
    times.written = info.ftLastWriteTime;
    attributes = info.dwFileAttributes;
    return true;
}

HANDLE FindFirstFileNoShortNames(const std::wstring& pattern, WIN32_FIND_DATAW& data)
{
    // Remembered once refused, so later walks go straight to the old class.
    static std::atomic<bool> basicRefused{false};
    if (!basicRefused.load()) {
        HANDLE h = FindFirstFileExW(pattern.c_str(), FINDEX_INFO_LEVELS(kFindExInfoBasic), &data,
                                    FindExSearchNameMatch, nullptr, 0);
        // A handle, or any failure other than ERROR_INVALID_PARAMETER (a missing file, say), is
        // the caller's answer, with GetLastError still set by the call. Only a refused info level
        // falls back.
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_INVALID_PARAMETER) return h;
        // Two threads may both try once before the flag is seen; that only repeats a refused call.
        basicRefused.store(true);
    }
    return FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &data, FindExSearchNameMatch, nullptr, 0);
}

bool CancelBlockedIo(HANDLE thread)
{
    using Fn = BOOL(WINAPI*)(HANDLE);
    static const Fn fn = ProcAddress<Fn>(L"kernel32.dll", "CancelSynchronousIo");
    // False both when the function is absent and when the call fails.
    return fn && fn(thread);
}

namespace {

// Declared WINAPI because it is also the target of the AddVectoredExceptionHandler import slot
// below, so its calling convention and arguments must match the system function's.
PVOID WINAPI AddVectored(ULONG first, PVECTORED_EXCEPTION_HANDLER handler)
{
    using Fn = PVOID(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);
    static const Fn fn = ProcAddress<Fn>(L"kernel32.dll", "AddVectoredExceptionHandler");
    return fn ? fn(first, handler) : nullptr;
}

}  // namespace

// A nonzero first argument puts the handler at the head of the chain.
PVOID AddFirstVectoredHandler(PVECTORED_EXCEPTION_HANDLER handler) { return AddVectored(1, handler); }

bool RemoveVectoredHandler(PVOID cookie)
{
    using Fn = ULONG(WINAPI*)(PVOID);
    static const Fn fn = ProcAddress<Fn>(L"kernel32.dll", "RemoveVectoredExceptionHandler");
    // A null cookie is refused before any call.
    return fn && cookie && fn(cookie) != 0;
}

// Kept out of line so that the return address and frame are this function's own, and the captured
// point is its caller.
__attribute__((noinline)) void CaptureContext(CONTEXT& context)
{
    using Fn = void(WINAPI*)(PCONTEXT);
    static const Fn fn = ProcAddress<Fn>(L"kernel32.dll", "RtlCaptureContext");
    // Zeroed first, so fields the fallback does not fill read as 0, and ContextFlags then claims
    // only the control registers.
    context = CONTEXT{};
    if (fn) {
        fn(&context);
        return;
    }
    context.ContextFlags = CONTEXT_CONTROL;
#ifdef _WIN64
    // Rip is the caller's return point, and this function's frame address stands in for the stack
    // pointer.
    context.Rip = DWORD64(__builtin_return_address(0));
    context.Rsp = DWORD64(__builtin_frame_address(0));
#else
    // Frame pointers are kept: the saved frame pointer is the caller's.
    void* const* frame = static_cast<void* const*>(__builtin_frame_address(0));
    context.Eip = DWORD(__builtin_return_address(0));
    context.Ebp = DWORD(frame[0]);
    // frame[0] is the caller's saved EBP and frame[1] the return address, so frame + 2 is the
    // caller's stack after return: a frame at 0x1000 gives Esp 0x1008.
    context.Esp = DWORD(frame + 2);
#endif
}

HMODULE ModuleOfAddress(const void* address)
{
    MEMORY_BASIC_INFORMATION mbi{};
    // Only committed image memory counts: an address on the heap or stack gives null. For an image
    // mapping, the allocation base is the module handle.
    if (!VirtualQuery(address, &mbi, sizeof(mbi)) || mbi.State != MEM_COMMIT || mbi.Type != MEM_IMAGE)
        return nullptr;
    return static_cast<HMODULE>(mbi.AllocationBase);
}

HMODULE PinModuleOf(const void* address)
{
    const HMODULE module = ModuleOfAddress(address);
    const std::wstring path = module ? ModuleFileName(module) : std::wstring();
    // Loading the already-loaded module by its own path adds one reference, which the caller owns
    // and must free. An empty path, from an unknown address or a failed name lookup, gives null.
    return path.empty() ? nullptr : LoadLibraryW(path.c_str());
}

bool PinThisModule()
{
    // GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS (XP on).
    constexpr DWORD kPinFromAddress = 0x1 | 0x4;
    using Fn = BOOL(WINAPI*)(DWORD, LPCWSTR, HMODULE*);
    static const Fn fn = ProcAddress<Fn>(L"kernel32.dll", "GetModuleHandleExW");
    // The function's own address is passed in the name argument, as the from-address flag
    // requires.
    const auto* self = reinterpret_cast<LPCWSTR>(&PinThisModule);
    HMODULE module = nullptr;
    if (fn) return fn(kPinFromAddress, self, &module) != FALSE;
    // Windows 2000: one more reference that is never given back.
    return PinModuleOf(self) != nullptr;
}

bool RestrictLibrarySearchToSystem()
{
    constexpr DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
    using DefaultFn = BOOL(WINAPI*)(DWORD);
    using DirectoryFn = BOOL(WINAPI*)(LPCWSTR);
    // SetDllDirectoryW is applied whenever it exists, and its result is ignored. Neither lookup is
    // cached, so each call resolves both again.
    if (auto dir = ProcAddress<DirectoryFn>(L"kernel32.dll", "SetDllDirectoryW")) dir(L"");
    auto fn = ProcAddress<DefaultFn>(L"kernel32.dll", "SetDefaultDllDirectories");
    return fn && fn(kSearchSystem32);
}

std::wstring SystemFolder()
{
    std::vector<wchar_t> buf(MAX_PATH + 1);
    for (;;) {
        // The call returns the length without the terminator on success, or the size needed with
        // the terminator when the buffer is short. With 261 units and a 19-unit path n is 19; if
        // it answers 300, the buffer becomes 301 and the call is retried.
        UINT n = GetSystemDirectoryW(buf.data(), UINT(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(n + 1);
    }
}

std::wstring SystemProgram(const wchar_t* name) { return SystemFolder() + L"\\" + name; }

std::wstring ExplorerProgram()
{
    std::vector<wchar_t> buf(MAX_PATH + 1);
    UINT n = GetWindowsDirectoryW(buf.data(), UINT(buf.size()));
    // There is no retry here: a Windows folder longer than the buffer gives an empty path.
    if (n == 0 || n >= buf.size()) return {};
    return std::wstring(buf.data(), n) + L"\\explorer.exe";
}

HMODULE LoadSystemLibrary(const wchar_t* name)
{
    const std::wstring folder = SystemFolder();
    // Without the system folder nothing is loaded, so a library is never taken from the default
    // search order. The returned module is never freed.
    if (folder.empty()) return nullptr;
    // The full path, and its own folder for what it imports in turn.
    return LoadLibraryExW((folder + L"\\" + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

namespace {

// Each pointer stays null when its export is not found, and every caller checks the pointer it
// uses.
struct VersionApi {
    using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    SizeFn size = nullptr;
    InfoFn info = nullptr;
    QueryFn query = nullptr;
    VersionApi()
    {
        HMODULE m = LoadSystemLibrary(L"version.dll");
        size = ProcAddress<SizeFn>(m, "GetFileVersionInfoSizeW");
        info = ProcAddress<InfoFn>(m, "GetFileVersionInfoW");
        query = ProcAddress<QueryFn>(m, "VerQueryValueW");
    }
};
const VersionApi& Version()
{
    // Built on first use, and once only, even with concurrent callers.
    static const VersionApi api;
    return api;
}

struct WtsApi {
    using QueryFn = BOOL(WINAPI*)(HANDLE, DWORD, int, LPWSTR*, DWORD*);
    using FreeFn = void(WINAPI*)(PVOID);
    QueryFn query = nullptr;
    FreeFn free = nullptr;
    WtsApi()
    {
        HMODULE m = LoadSystemLibrary(L"wtsapi32.dll");
        query = ProcAddress<QueryFn>(m, "WTSQuerySessionInformationW");
        free = ProcAddress<FreeFn>(m, "WTSFreeMemory");
    }
};
const WtsApi& Wts()
{
    static const WtsApi api;
    return api;
}

}  // namespace

DWORD VersionInfoSize(const std::wstring& fileName)
{
    DWORD handle = 0;
    // The handle output of GetFileVersionInfoSizeW is not used; 0 also stands for an absent
    // library.
    return Version().size ? Version().size(fileName.c_str(), &handle) : 0;
}

bool VersionInfo(const std::wstring& fileName, DWORD size, void* block)
{
    return Version().info && Version().info(fileName.c_str(), 0, size, block);
}

bool VersionQuery(const void* block, const std::wstring& subBlock, void*& value, UINT& length)
{
    value = nullptr;
    length = 0;
    // The outputs are reset first, so false always leaves null and 0, and a successful query that
    // yields no value also counts as false.
    return Version().query && Version().query(block, subBlock.c_str(), &value, &length) && value;
}

bool WtsSessionInformation(DWORD session, int infoClass, LPWSTR& buffer, DWORD& bytes)
{
    buffer = nullptr;
    bytes = 0;
    // Both entry points are required, so any buffer handed out can be given back through WtsFree.
    if (!Wts().query || !Wts().free) return false;
    return Wts().query(nullptr /* WTS_CURRENT_SERVER_HANDLE */, session, infoClass, &buffer, &bytes) != FALSE;
}

void WtsFree(void* memory)
{
    // A null buffer, or an absent free function, is ignored.
    if (memory && Wts().free) Wts().free(memory);
}

// The threads and C++ support libraries of the tool chain import four
// functions that Windows 2000 lacks. Its import slots are defined here, pointing at the lookups
// above, so the loader never has to resolve them: the program still loads
// there, and the library sees "absent" where the system has none.
namespace {

// Has the system function's calling convention, as the slot it fills is called through directly.
ULONGLONG WINAPI TickCount64Slot() { return pelmo::TickCount64(); }
// The bool is turned back into the nonzero-or-zero ULONG that callers of the system function test.
ULONG WINAPI RemoveVectoredSlot(PVOID cookie) { return pelmo::RemoveVectoredHandler(cookie) ? 1 : 0; }
BOOL WINAPI ModuleHandleExSlot(DWORD flags, LPCWSTR name, HMODULE* module)
{
    using Fn = BOOL(WINAPI*)(DWORD, LPCWSTR, HMODULE*);
    static const Fn fn = ProcAddress<Fn>(L"kernel32.dll", "GetModuleHandleExW");
    if (fn) return fn(flags, name, module);
    // Without an output the call cannot answer, and it fails as the system call would, with
    // ERROR_INVALID_PARAMETER.
    if (!module) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    constexpr DWORD kFromAddress = 0x4, kUnchangedRefCount = 0x2;
    *module = (flags & kFromAddress) ? pelmo::ModuleOfAddress(name) : GetModuleHandleW(name);
    if (!*module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // A counted (or pinned) handle: one more reference, by the module's own path.
    if (!(flags & kUnchangedRefCount)) LoadLibraryW(pelmo::ModuleFileName(*module).c_str());
    return TRUE;
}

}  // namespace

#ifdef _WIN64
// On 32-bit systems the symbol carries the stdcall decoration, whose number is the argument size
// in bytes: AddVectoredExceptionHandler takes a ULONG and a pointer, hence 8.
#define PELMO_IMPORT_SLOT(name, decorated) extern "C" void* const name##Slot asm("__imp_" #name)
#else
#define PELMO_IMPORT_SLOT(name, decorated) extern "C" void* const name##Slot asm("__imp__" decorated)
#endif
PELMO_IMPORT_SLOT(GetTickCount64, "GetTickCount64@0");
PELMO_IMPORT_SLOT(AddVectoredExceptionHandler, "AddVectoredExceptionHandler@8");
PELMO_IMPORT_SLOT(RemoveVectoredExceptionHandler, "RemoveVectoredExceptionHandler@4");
PELMO_IMPORT_SLOT(GetModuleHandleExW, "GetModuleHandleExW@12");
// Each definition takes the assembler name its declaration above gave it. used keeps it in the
// output, since nothing in this file reads it.
__attribute__((used)) void* const GetTickCount64Slot = reinterpret_cast<void*>(&TickCount64Slot);
__attribute__((used)) void* const AddVectoredExceptionHandlerSlot = reinterpret_cast<void*>(&AddVectored);
__attribute__((used)) void* const RemoveVectoredExceptionHandlerSlot = reinterpret_cast<void*>(&RemoveVectoredSlot);
__attribute__((used)) void* const GetModuleHandleExWSlot = reinterpret_cast<void*>(&ModuleHandleExSlot);

}  // namespace pelmo
