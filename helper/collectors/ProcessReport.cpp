/*
 * Builds the process report by sampling every process twice, one second apart. BuildProcessReport
 * walks the system process list and opens each process. AddProcessRecord then keeps, in a Sampled
 * entry, the open handle with the first CPU time, tick count and I/O count. After the pause, a
 * second reading gives the CPU percentage and the I/O delta. FormatProcessReport lays out the
 * table, taking column widths from the widest values, and appends the virtual memory and desktop
 * heap lines. Image paths come through ImagePathFrom, which grows each buffer with GrowingAnswer,
 * and finished rows are kept under g_sampleLock for LastProcessSample.
 */
#include "collectors/ProcessReport.h"

#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/OptionalApi.h"
#include "platform/Registry.h"
#include "platform/Session.h"

namespace pelmo {

namespace {

// A string longer than the width is returned whole, never cut, so one wide value pushes the rest
// of its row to the right.
std::wstring PadRight(std::wstring s, size_t w)
{
    if (s.size() < w) s.append(w - s.size(), L' ');
    return s;
}

std::wstring PadLeft(std::wstring s, size_t w)
{
    if (s.size() < w) s.insert(0, w - s.size(), L' ');
    return s;
}

// Turns a count of hundredths into text with two decimals: 5 becomes "005" and then "0,05", and
// 12345 becomes "123,45" with ',' as sep. Padding to three digits keeps at least one digit before
// the separator.
std::wstring WithSeparator(uint64_t hundredths, wchar_t sep)
{
    std::wstring digits = std::to_wstring(hundredths);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), L'0');
    digits.insert(digits.size() - 2, 1, sep);
    return digits;
}

// Rows of the last finished report. BuildProcessReport replaces them whole and LastProcessSample
// copies them out, both under this lock.
std::mutex g_sampleLock;
std::vector<ProcessRecord> g_lastSample;

// Builds a row's statistics cell. For handles 123, threads 8, io 5, 12 MB, 40 MB, normal priority,
// 1500 ms runtime and cpuText ",25%" it gives "123 , 8|  5|  12M, 40M| normal,1,50 s,25%". An io
// of -1 prints as " -1".
std::wstring StatisticsText(const ProcessRecord& r, wchar_t sep)
{
    return PadRight(std::to_wstring(r.handles), 4) + L"," + PadLeft(std::to_wstring(r.threads), 2) + L"|" +
           PadLeft(std::to_wstring(r.io), 3) + L"| " + PadLeft(std::to_wstring(r.mem), 3) + L"M," +
           PadLeft(std::to_wstring(r.vmem), 3) + L"M| " + PriorityClassText(r.priority) + L"," +
           RuntimeText(r.runtime, sep) + r.cpuText;
}

// Joins the two halves of a FILETIME into one count of 100 ns units.
uint64_t FileTimeValue(const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

// Functions that older systems lack, looked up once.
struct Api {
    using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    using QueryFullFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);
    using ImageFileNameFn = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD);
    using ModuleFileNameExFn = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
    using MemoryInfoFn = BOOL(WINAPI*)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
    using IoCountersFn = BOOL(WINAPI*)(HANDLE, PIO_COUNTERS);
    using GuiResourcesFn = DWORD(WINAPI*)(HANDLE, DWORD);
    // Each pointer stays null when its export cannot be found, and every caller checks it before
    // calling.
    NtQuerySystemInformationFn ntQuery = nullptr;
    QueryFullFn queryFull = nullptr;
    ImageFileNameFn imageFileName = nullptr;
    ModuleFileNameExFn moduleFileNameEx = nullptr;
    MemoryInfoFn memoryInfo = nullptr;
    IoCountersFn ioCounters = nullptr;
    GuiResourcesFn guiResources = nullptr;

    Api()
    {
        // ntdll, kernel32 and user32 are only looked up among modules already in the process, not
        // loaded.
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
        HMODULE psapi = LoadSystemLibrary(L"psapi.dll");  // stays loaded
        HMODULE user32 = GetModuleHandleW(L"user32.dll");
        ntQuery = ProcAddress<NtQuerySystemInformationFn>(ntdll, "NtQuerySystemInformation");
        queryFull = ProcAddress<QueryFullFn>(k32, "QueryFullProcessImageNameW");
        imageFileName = ProcAddress<ImageFileNameFn>(psapi, "GetProcessImageFileNameW");
        moduleFileNameEx = ProcAddress<ModuleFileNameExFn>(psapi, "GetModuleFileNameExW");
        memoryInfo = ProcAddress<MemoryInfoFn>(psapi, "GetProcessMemoryInfo");
        ioCounters = ProcAddress<IoCountersFn>(k32, "GetProcessIoCounters");
        guiResources = ProcAddress<GuiResourcesFn>(user32, "GetGuiResources");
    }
};

// The function-local static builds Api once, on first use, with thread-safe initialisation, and
// all later calls share those lookups.
const Api& Funcs()
{
    static const Api api;
    return api;
}

// The longest path the system's calls give, in characters with the NUL.
constexpr DWORD kLongestPath = 32768;

// Asks a call that fills a buffer with a growing buffer: MAX_PATH first,
// doubled while the answer does not fit. `ask` gives the characters
// written, 0 on failure; an answer that fills the buffer may be cut short
// and is asked again.
template <typename Ask>
std::wstring GrowingAnswer(Ask ask)
{
    // Sizes run 261, 522, 1044 and so on up to 16704, then the cap 32768, so at most eight calls
    // are made.
    for (DWORD size = MAX_PATH + 1;; size *= 2) {
        if (size > kLongestPath) size = kLongestPath;
        std::wstring buf(size, L'\0');
        // Clearing the last error lets a 0 answer with no error set count as a failure rather than
        // as a short buffer.
        SetLastError(0);
        const DWORD n = ask(buf.data(), size);
        const DWORD error = GetLastError();
        // Example at size 261: an answer of 260 or 261 characters may be cut, so the next round
        // asks with 522, while an answer of 259 or fewer is taken at once.
        const bool tooSmall = (n == 0 && error == ERROR_INSUFFICIENT_BUFFER) || (n != 0 && n + 1 >= size);
        // At the cap, a full buffer is taken as it is, since no larger one can be asked for.
        if (n != 0 && n < size && (!tooSmall || size == kLongestPath)) {
            // Cuts at the first NUL within the answer, so of a list of several names only the
            // first remains.
            buf.resize(wcsnlen(buf.c_str(), n));
            return buf;
        }
        // A failure other than a short buffer, or a short buffer at the cap, gives empty.
        if (!tooSmall || size == kLongestPath) return {};
    }
}

}  // namespace

std::vector<DriveDevice> DriveDevices()
{
    std::vector<DriveDevice> out;
    std::wstring drives(MAX_PATH + 1, L'\0');
    // The first call uses 261 characters. If the strings need more, the answer is the size needed
    // and the call is made once more with room for it.
    DWORD n = GetLogicalDriveStringsW(DWORD(drives.size()), drives.data());
    if (n > drives.size()) {
        drives.assign(n + 1, L'\0');
        n = GetLogicalDriveStringsW(DWORD(drives.size()), drives.data());
    }
    // Gives up on failure or when the second answer still does not fit.
    if (n == 0 || n > drives.size()) return out;
    // The answer is a run of NUL-ended strings such as "C:\", closed by an empty string.
    for (const wchar_t* d = drives.c_str(); *d; d += wcslen(d) + 1) {
        // Only "C:" is kept, because QueryDosDeviceW takes a drive name without the trailing
        // backslash.
        const std::wstring drive(d, std::min<size_t>(wcslen(d), 2));
        // The first of the device's names is the one in use.
        std::wstring device = GrowingAnswer([&](wchar_t* buf, DWORD size) { return QueryDosDeviceW(drive.c_str(), buf, size); });
        if (!device.empty()) out.emplace_back(drive, device);
    }
    return out;
}

std::wstring DevicePathToDosPath(const std::wstring& devicePath, const std::vector<DriveDevice>& drives)
{
    // The whole device name and then '\': "\Device\HarddiskVolume1" is no
    // prefix of "\Device\HarddiskVolume10\a.exe".
    for (const auto& [drive, device] : drives) {
        const size_t len = device.size();
        // Example: device "\Device\HarddiskVolume3" with path "\Device\HarddiskVolume3\x\a.exe"
        // gives "C:\x\a.exe". A path equal to the device itself fails the size test and matches
        // nothing.
        if (len && devicePath.size() > len && devicePath[len] == L'\\' && SameText(devicePath.substr(0, len), device))
            return drive + devicePath.substr(len);
    }
    return {};
}

std::wstring ImagePathFrom(const ImagePathCalls& calls)
{
    std::wstring result;
    // Each later call is tried only if it exists and no earlier call gave a path.
    if (calls.queryFullName)
        result = GrowingAnswer([&](wchar_t* buf, DWORD size) {
            // The size goes in as the buffer length and comes back as the characters written,
            // which becomes GrowingAnswer's answer. FALSE maps to 0.
            DWORD n = size;
            return calls.queryFullName(buf, n) ? n : 0;
        });
    if (result.empty() && calls.imageFileName) {
        const std::wstring device = GrowingAnswer([&](wchar_t* buf, DWORD size) { return calls.imageFileName(buf, size); });
        // The drive list is built only when the device-path call answered. A device with no drive
        // leaves the result empty, so the next call is tried.
        if (!device.empty() && calls.drives) result = DevicePathToDosPath(device, calls.drives());
    }
    if (result.empty() && calls.moduleFileName)
        result = GrowingAnswer([&](wchar_t* buf, DWORD size) { return calls.moduleFileName(buf, size); });
    // The long form replaces the path only when GetLongPathNameW succeeds; otherwise the path
    // already found stays.
    if (!result.empty() && calls.longPathName) {
        const std::wstring longPath = GrowingAnswer([&](wchar_t* buf, DWORD size) {
            const DWORD n = calls.longPathName(result.c_str(), buf, size);
            // A buffer too small gives the size it needs, NUL included.
            if (n >= size) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return DWORD(0);
            }
            return n;
        });
        if (!longPath.empty()) result = longPath;
    }
    return result;
}

namespace {

// The catch turns any exception from building the calls into an empty path. The lambdas hold
// process and api by reference, which holds because calls ends before this function returns.
std::wstring GetProcessImagePath(HANDLE process)
{
    try {
        const Api& api = Funcs();
        ImagePathCalls calls;
        if (api.queryFull)
            calls.queryFullName = [&](wchar_t* buf, DWORD& size) { return api.queryFull(process, 0, buf, &size); };
        if (api.imageFileName)
            calls.imageFileName = [&](wchar_t* buf, DWORD size) { return api.imageFileName(process, buf, size); };
        if (api.moduleFileNameEx)
            calls.moduleFileName = [&](wchar_t* buf, DWORD size) { return api.moduleFileNameEx(process, nullptr, buf, size); };
        calls.longPathName = [](const wchar_t* path, wchar_t* buf, DWORD size) { return GetLongPathNameW(path, buf, size); };
        calls.drives = DriveDevices;
        return ImagePathFrom(calls);
    } catch (...) {
        return {};
    }
}

// Asks for SeDebugPrivilege in this process's token so the OpenProcess calls below may also reach
// other users' processes. A failing step returns with the token as it was, and the report is built
// either way.
void EnableDebugPrivilege()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &raw)) return;
    UniqueHandle token(raw);
    TOKEN_PRIVILEGES tp{};
    if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &tp.Privileges[0].Luid)) return;
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token.get(), FALSE, &tp, sizeof(tp), nullptr, nullptr);
}

// The system's process list; the query is repeated with the size the system
// asks for when processes start between the calls.
bool QueryProcessList(std::vector<BYTE>& buf)
{
    // Without NtQuerySystemInformation, no list is read and the report has no rows.
    auto query = Funcs().ntQuery;
    if (!query) return false;
    constexpr LONG kLengthMismatch = LONG(0xC0000004);
    ULONG needed = 0;
    // This first call has no buffer and only asks for the size. Class 5 is read below as
    // SYSTEM_PROCESS_INFORMATION entries.
    query(5, nullptr, 0, &needed);
    // Doubling the size asked for leaves room for processes started before the next call. With no
    // answer, 64 KiB is tried.
    ULONG size = needed ? needed * 2 : 65536;
    // At most 16 tries and never above 64 MiB. Example: needed 300000 gives 600000, and a mismatch
    // answering 700000 then gives max(1050000, 1200000) = 1200000.
    for (int attempt = 0; attempt < 16 && size <= 64u << 20; ++attempt) {
        buf.assign(size, 0);
        needed = 0;
        LONG status = query(5, buf.data(), size, &needed);
        // Non-negative NTSTATUS values are success. Any error other than a length mismatch stops
        // at once.
        if (status >= 0) return true;
        if (status != kLengthMismatch) return false;
        size = std::max<ULONG>(needed + needed / 2, size * 2);
    }
    return false;
}

// The first sample of one process: its row so far, plus what the second sample needs to compute
// CPU use.
struct Sampled {
    ProcessRecord record;
    UniqueHandle handle;  // open from the first sample until the row is written
    // cpu0 is kernel plus user time in ms, and tick0 is the GetTickCount value of that reading.
    // tick0 stays 0 when the times could not be read, which skips the CPU column.
    uint64_t cpu0 = 0;
    DWORD tick0 = 0;
};

// Returns 0 on failure, which CpuText then shows as no use, since 0 is not above cpu0.
uint64_t CpuMs(HANDLE h)
{
    FILETIME c, e, k, u;
    if (!GetProcessTimes(h, &c, &e, &k, &u)) return 0;
    return (FileTimeValue(k) + FileTimeValue(u)) / 10000;
}

void AddProcessRecord(std::vector<Sampled>& out, const std::wstring& path, DWORD pid, DWORD session, DWORD threads,
                      DWORD handles, SIZE_T workingSet, SIZE_T pagefile)
{
    Sampled s;
    ProcessRecord& r = s.record;
    // Converts bytes to whole MB, truncated: 5 MB and 900 KB show as 5.
    r.mem = DWORD(uint64_t(workingSet) >> 20);
    r.vmem = DWORD(uint64_t(pagefile) >> 20);
    r.handles = handles;
    r.threads = threads;
    r.pid = pid;
    r.session = session;
    r.name = path;
    // A path without a backslash, such as "Idle", stays whole in name with an empty folder.
    size_t slash = path.find_last_of(L'\\');
    if (slash != std::wstring::npos) {
        r.folder = path.substr(0, slash);
        r.name = path.substr(slash + 1);
    }
    // Pid 0 is never opened, so its priority and io both stay -1.
    if (pid != 0) {
        s.handle.reset(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
        if (s.handle) {
            FILETIME created, exited, kernel, user;
            if (GetProcessTimes(s.handle.get(), &created, &exited, &kernel, &user)) {
                SYSTEMTIME st;
                GetSystemTime(&st);
                FILETIME now;
                SystemTimeToFileTime(&st, &now);
                // Runtime counts from creation to the current UTC time, both in 100 ns units.
                r.runtime = RuntimeMs(FileTimeValue(created), FileTimeValue(now));
                s.tick0 = GetTickCount();
                s.cpu0 = (FileTimeValue(kernel) + FileTimeValue(user)) / 10000;
            }
            // GetPriorityClass gives 0 on failure, which PriorityClassText shows as empty.
            r.priority = int32_t(GetPriorityClass(s.handle.get()));
            if (auto gui = Funcs().guiResources) {
                r.gdi = int32_t(gui(s.handle.get(), GR_GDIOBJECTS));
                r.user = int32_t(gui(s.handle.get(), GR_USEROBJECTS));
            }
            IO_COUNTERS io{};
            // Only a nonzero first I/O count is kept. Zero leaves io at -1, and the second sample
            // then writes -1 too.
            if (Funcs().ioCounters && Funcs().ioCounters(s.handle.get(), &io) &&
                io.ReadOperationCount + io.WriteOperationCount != 0)
                r.io = int64_t(io.ReadOperationCount + io.WriteOperationCount);
        }
    }
    out.push_back(std::move(s));
}

}  // namespace

std::wstring ProcessImagePath(HANDLE process) { return GetProcessImagePath(process); }

// Values not listed print in hex after '$', so 48 gives "$30". The values 0 and -1 mean the class
// was not read.
std::wstring PriorityClassText(int32_t priority)
{
    switch (priority) {
    case 32: return L"normal";
    case 64: return L"idle";
    case 128: return L"high";
    case 256: return L"realtime";
    case 16384: return L"normal-";
    case 32768: return L"normal+";
    case 0:
    case -1: return {};
    default: return Format(L"$%x", unsigned(priority));
    }
}

// Seconds keep truncated hundredths, so 1999 ms gives "1,99 s" with ',' as sep. Minutes and hours
// keep whole units, so 61500 ms gives "1:01 min".
std::wstring RuntimeText(uint64_t ms, wchar_t sep)
{
    if (ms < 1000) return std::to_wstring(ms) + L" ms";
    if (ms < 60000) return Format(L"%llu%lc%02llu s", ms / 1000, sep, (ms % 1000) / 10);
    if (ms < 3600000) return Format(L"%llu:%02llu min", ms / 60000, (ms / 1000) % 60);
    return Format(L"%llu:%02llu h", ms / 3600000, (ms / 60000) % 60);
}

// Only the magnitude is shown, so a negative count loses its sign. Each unit truncates to
// hundredths: 1100 bytes give 1100*100/1024 = 107, shown as "1,07 KB". MB and GB divide by 1024
// first, so they also truncate.
std::wstring SizeText(int64_t bytes, wchar_t sep)
{
    uint64_t c = bytes < 0 ? uint64_t(-bytes) : uint64_t(bytes);
    if (c < 1024) return std::to_wstring(c) + L" Bytes";
    if (c < 1048576) return WithSeparator(c * 100 / 1024, sep) + L" KB";
    if (c < 1073741824) return WithSeparator((c / 1024) * 100 / 1024, sep) + L" MB";
    return WithSeparator(((c / 1024) / 1024) * 100 / 1024, sep) + L" GB";
}

std::wstring CpuText(uint64_t cpu0Ms, uint64_t cpu1Ms, uint32_t elapsedMs)
{
    // No elapsed time, or CPU time that did not grow (as when the second reading failed), gives
    // empty.
    if (elapsedMs == 0 || cpu1Ms <= cpu0Ms) return {};
    // The rounding mode is thread-wide state, so it is set only around llrint and then restored.
    // With it, 15 ms over 1000 ms gives 1.5 and rounds to 2, while 5 ms gives 0.5, rounds to 0 and
    // shows nothing.
    const int old = fegetround();
    fesetround(FE_TONEAREST);  // half to even
    const long long percent = std::llrint(double(cpu1Ms - cpu0Ms) * 100.0 / double(elapsedMs));
    fesetround(old);
    if (percent == 0) return {};
    return L"," + std::to_wstring(percent) + L"%";
}

std::wstring VirtualMemoryText(const VirtualMemoryFigures& f, wchar_t sep)
{
    // Converts bytes to MB rounded to nearest: adding half a MB makes 1.5 MB show as 2.
    auto mb = [](uint64_t b) { return (b + 524288) / 1048576; };
    return Format(L"%llu/%llu MB(free/total), PageSize:%llu/%llu MB(free/total), SysDrv:", mb(f.availVirtual),
                  mb(f.totalVirtual), mb(f.availPageFile), mb(f.totalPageFile)) +
           SizeText(f.driveFree, sep) + L"/" + SizeText(f.driveTotal, sep);
}

// The records are walked twice. The first pass finds each column's width from its widest value,
// and the second writes padded rows, so the columns line up.
std::wstring FormatProcessReport(const std::vector<ProcessRecord>& records, const std::wstring& virtualMemory,
                                 const std::wstring& desktopHeap, wchar_t sep)
{
    size_t pidDigits = 0, sessionW = 0, gdiW = 0, userW = 0, nameW = 0, statsW = 0;
    for (const auto& r : records) {
        // Pids print in hex, zero-padded to the digit count of the widest pid.
        pidDigits = std::max(pidDigits, Format(L"%lx", r.pid).size());
        // Session 0 does not widen the column, so the session column appears only when some
        // process runs outside session 0.
        if (r.session != 0) sessionW = std::max(sessionW, std::to_wstring(r.session).size());
        gdiW = std::max(gdiW, std::to_wstring(r.gdi).size());
        userW = std::max(userW, std::to_wstring(r.user).size());
        nameW = std::max(nameW, r.name.size());
        statsW = std::max(statsW, StatisticsText(r, sep).size());
    }
    const bool gui = gdiW > 0 || userW > 0;
    std::wstring text = L"pid, " + PadRight(L"name", nameW ? nameW - 1 : 0);
    if (sessionW > 0) text += PadRight(L"sid ", sessionW + 1);
    if (gui) text += PadRight(L"gdi,", gdiW + 1) + PadRight(L"u,", userW + 1);
    text += L"hnd,thd| io|mem,  vmem| runtime, cpu";
    for (const auto& r : records) {
        // Each row starts with its own CRLF, so the header line needs no ending.
        std::wstring row = Format(L"%0*lx ", int(pidDigits), r.pid) + PadRight(r.name, nameW + 1);
        if (sessionW > 0) row += PadRight(std::to_wstring(r.session), sessionW + 1);
        if (gui) row += PadRight(std::to_wstring(r.gdi), gdiW + 1) + PadRight(std::to_wstring(r.user), userW + 1);
        row += PadRight(StatisticsText(r, sep), statsW + 1) + r.folder;
        text += L"\r\n" + row;
    }
    text += L"\r\n\r\nVirtual memory:" + virtualMemory + L"\r\nGlobalAtomInfo:\r\nDesktopHeap:" + desktopHeap + L"\r\n";
    return text;
}

std::wstring NormaliseImagePath(const std::wstring& path, const std::wstring& systemDir)
{
    const std::wstring prefix = L"\\SystemRoot\\System32\\";
    if (!path.empty() && path.size() >= prefix.size() && SameText(path.substr(0, prefix.size()), prefix))
        return systemDir + path.substr(prefix.size() - 1);
    if (path.rfind(L"\\??\\", 0) == 0) return path.substr(4);
    return path;
}

// The difference is taken either way round, so a creation time after now still gives a positive
// span. Two times 12000000 units apart give 1200 ms.
uint64_t RuntimeMs(uint64_t creation, uint64_t now)
{
    return (now > creation ? now - creation : creation - now) / 10000;
}

wchar_t ThreadDecimalSeparator()
{
    // Computed on the first call from that thread's locale and kept for all later calls and
    // threads. Only the first ANSI byte is used, widened as an unsigned byte. A failed or empty
    // answer gives ','.
    static const wchar_t sep = [] {
        char buf[8] = {};
        return GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, buf, 8) > 0 && buf[0] ? wchar_t(uint8_t(buf[0]))
                                                                                    : L',';
    }();
    return sep;
}

std::wstring GetVirtualMemoryInfo(wchar_t sep)
{
    try {
        wchar_t win[MAX_PATH + 1] = {};
        // The first three characters give the system drive root, such as "C:\". If the directory
        // cannot be read, the buffer stays empty and "C:\" is used.
        GetWindowsDirectoryW(win, MAX_PATH);
        std::wstring drive = std::wstring(win).substr(0, 3);
        if (drive.empty()) drive = L"C:\\";
        VirtualMemoryFigures f;
        ULARGE_INTEGER caller{}, total{}, free{};
        // Any figure whose call fails stays 0 and prints as 0.
        if (GetDiskFreeSpaceExW(drive.c_str(), &caller, &total, &free)) {
            f.driveTotal = int64_t(total.QuadPart);
            f.driveFree = int64_t(free.QuadPart);
        }
        MEMORYSTATUSEX m{};
        m.dwLength = sizeof(m);
        if (GlobalMemoryStatusEx(&m)) {
            f.availVirtual = m.ullAvailVirtual;
            f.totalVirtual = m.ullTotalVirtual;
            f.availPageFile = m.ullAvailPageFile;
            f.totalPageFile = m.ullTotalPageFile;
        }
        return VirtualMemoryText(f, sep);
    } catch (...) {
        return L"error";
    }
}

std::wstring GetDesktopHeapInfo()
{
    try {
        RegistryReader key(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\SubSystems");
        std::wstring text;
        // Only the first string of the multi-string value is read. A failed read gives empty text,
        // and an exception gives "error".
        if (!key.ReadText(L"Windows", text, RegistryReader::MultiString::FirstString)) return {};
        return text;
    } catch (...) {
        return L"error";
    }
}

std::wstring BuildProcessReport()
{
    std::vector<Sampled> sampled;
    std::vector<BYTE> buf;
    // If the list cannot be read, the report still waits a second and then holds only the header
    // and trailer.
    if (QueryProcessList(buf)) {
        EnableDebugPrivilege();
        const std::wstring sysDir = GetSystemDir();
        for (size_t offset = 0;;) {
            // Entries are chained by NextEntryOffset from the start of the buffer, and the last
            // entry has 0.
            const auto* e = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf.data() + offset);
            // The process id is held in a pointer-sized field and cut to 32 bits.
            const DWORD pid = DWORD(reinterpret_cast<uintptr_t>(e->UniqueProcessId));
            SIZE_T workingSet = 0, pagefile = 0;
            // An entry without an image name is recorded as "Idle", with no memory figures and no
            // path lookup.
            if (!e->ImageName.Buffer || e->ImageName.Length == 0) {
                AddProcessRecord(sampled, L"Idle", pid, e->SessionId, e->NumberOfThreads, e->HandleCount, 0, 0);
            } else {
                const std::wstring imageName(e->ImageName.Buffer, e->ImageName.Length / sizeof(wchar_t));
                std::wstring path = imageName;
                // PROCESS_VM_READ is also requested because reading another process's module name
                // needs it. If the open fails, the list's image name stands as the path and memory
                // stays 0.
                UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
                if (h) {
                    path = NormaliseImagePath(GetProcessImagePath(h.get()), sysDir);
                    // When every path call fails, the short image name from the list is used,
                    // which leaves the folder column empty.
                    if (path.empty()) path = imageName;
                    PROCESS_MEMORY_COUNTERS pmc{};
                    pmc.cb = sizeof(pmc);
                    if (Funcs().memoryInfo && Funcs().memoryInfo(h.get(), &pmc, sizeof(pmc))) {
                        workingSet = pmc.WorkingSetSize;
                        pagefile = pmc.PagefileUsage;
                    }
                }
                AddProcessRecord(sampled, path, pid, e->SessionId, e->NumberOfThreads, e->HandleCount, workingSet,
                                 pagefile);
            }
            // Also stops when the next offset would lie at or beyond the end of the buffer.
            if (e->NextEntryOffset == 0 || offset + e->NextEntryOffset >= buf.size()) break;
            offset += e->NextEntryOffset;
        }
    }
    // Every process from the first pass is measured again after this one-second pause, and the
    // handles opened in AddProcessRecord stay open across it.
    Sleep(1000);
    std::vector<ProcessRecord> records;
    records.reserve(sampled.size());
    for (auto& s : sampled) {
        ProcessRecord& r = s.record;
        IO_COUNTERS io{};
        // io becomes the operations done during the pause, with the first count subtracted.
        // Without a first count, a handle or a second count, io is -1.
        if (r.io > 0 && s.handle && Funcs().ioCounters && Funcs().ioCounters(s.handle.get(), &io) &&
            io.ReadOperationCount + io.WriteOperationCount != 0)
            r.io = int64_t(io.ReadOperationCount + io.WriteOperationCount) - r.io;
        else
            r.io = -1;
        if (s.tick0 != 0 && s.handle) {
            // The elapsed time is an unsigned difference of GetTickCount values, so it stays right
            // across the counter's wrap.
            r.cpuText = CpuText(s.cpu0, CpuMs(s.handle.get()), GetTickCount() - s.tick0);
            // A cpuText such as ",25%" is parsed past its comma: _wtoi reads "25%", stops at '%',
            // and gives 25.
            if (r.cpuText.size() > 2) r.cpuPercent = _wtoi(r.cpuText.c_str() + 1);
        }
        s.handle.reset();
        records.push_back(std::move(r));
    }
    const wchar_t sep = ThreadDecimalSeparator();
    std::wstring text = FormatProcessReport(records, GetVirtualMemoryInfo(sep), GetDesktopHeapInfo(), sep);
    {
        // The rows are moved in only after the text is built, so LastProcessSample sees either the
        // former rows or the new ones.
        std::lock_guard<std::mutex> lock(g_sampleLock);
        g_lastSample = std::move(records);
    }
    return text;
}

std::vector<ProcessRecord> LastProcessSample()
{
    std::lock_guard<std::mutex> lock(g_sampleLock);
    // Returns a copy taken under the lock, so the caller may use it while a new report replaces
    // the stored rows.
    return g_lastSample;
}

void GetProcessListEx(LineList& list)
{
    std::wstring report = BuildProcessReport();
    list.push_back(kSeparatorLine);
    list.push_back(std::move(report));
}

}  // namespace pelmo
