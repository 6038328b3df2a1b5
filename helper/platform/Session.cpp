/*
 * Queries about the running Windows system: its version and short name, WOW64, user names of the
 * session and of processes, tokens, integrity levels and error text. A ModuleState built on first
 * use reads the version once and, except on Windows 2000, looks up WTSGetActiveConsoleSessionId by
 * name; IsWindows2000, OsMajorAtStart, GetActiveSessionId and GetLoggedOnUserName read it. Process
 * lookups go through ScanProcesses, a walk of a toolhelp snapshot that stops at the first match. A
 * process's user comes from opening its token and passing it to TokenAccountName, and failures
 * come back as empty text, 0, false or a null handle.
 */
#include "platform/Session.h"

#include <tlhelp32.h>
#include <wtsapi32.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

using WtsActiveConsoleFn = DWORD(WINAPI*)();

// If QueryVersionEx fails, major and minor stay 0, so windows2000 is false and the console-session
// function is still looked up. On 5.0 the lookup is skipped and activeConsole stays null.
struct ModuleState {
    bool windows2000 = false;
    DWORD major = 0;
    DWORD minor = 0;
    WtsActiveConsoleFn activeConsole = nullptr;

    ModuleState()
    {
        OSVERSIONINFOEXW v;
        if (QueryVersionEx(v)) {
            major = v.dwMajorVersion;
            minor = v.dwMinorVersion;
        }
        windows2000 = major == 5 && minor == 0;
        if (windows2000) return;
        activeConsole = ProcAddress<WtsActiveConsoleFn>(L"kernel32.dll", "WTSGetActiveConsoleSessionId");
    }
};

// A function-local static is constructed on the first call only, once even when several threads
// make that first call together.
const ModuleState& State()
{
    static const ModuleState state;
    return state;
}

// -1 means not yet known, and 0 or 1 is the cached answer. A failed query is not stored, so a
// later call asks again.
std::atomic<int32_t> g_wow64Cache{-1};

// Walks the process snapshot; the visitor returns true to stop.
template <typename Visit>
void ScanProcesses(Visit visit)
{
    UniqueFile snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return;
    PROCESSENTRY32W e{};
    // Process32FirstW needs dwSize set to the entry's size before the first call.
    e.dwSize = sizeof(e);
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
        if (visit(e)) return;
    }
}


}  // namespace

// The extended record starts with the same fields as OSVERSIONINFOW, so one pointer serves both
// sizes. On the fallback call the extended fields stay zero from the reset above.
bool QueryVersionEx(OSVERSIONINFOEXW& v, bool basicFallback)
{
    v = OSVERSIONINFOEXW{};
    v.dwOSVersionInfoSize = sizeof(v);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    BOOL ok = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v));
    if (!ok && basicFallback) {
        v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        ok = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v));
    }
#pragma GCC diagnostic pop
    return ok != FALSE;
}

DWORD OsMajorAtStart() { return State().major; }
bool IsWindows2000() { return State().windows2000; }

// On failure the record stays all zero, and platform 0 makes OSNameFromVersion return empty.
OsVersionRecord ReadOsVersionRecord()
{
    OsVersionRecord r;
    OSVERSIONINFOEXW v;
    if (!QueryVersionEx(v)) return r;
    r.major = v.dwMajorVersion;
    r.minor = v.dwMinorVersion;
    r.platformId = v.dwPlatformId;
    r.productType = v.wProductType;
    SYSTEM_INFO si{};
    using NativeFn = void(WINAPI*)(LPSYSTEM_INFO);
    // GetNativeSystemInfo is looked up by name. Where it exists it reports the machine's own
    // architecture even to a WOW64 process; otherwise GetSystemInfo's value is used.
    auto native = ProcAddress<NativeFn>(L"kernel32.dll", "GetNativeSystemInfo");
    if (native)
        native(&si);
    else
        GetSystemInfo(&si);
    r.nativeArchitecture = si.wProcessorArchitecture;
    return r;
}

// Only NT-platform records get a name. The minor version under 10 is ignored, 6.2 and 6.3 both
// give "Windows 8", and 6.4 gives "Windows 10".
std::wstring OSNameFromVersion(const OsVersionRecord& v)
{
    if (v.platformId != VER_PLATFORM_WIN32_NT) return {};
    switch (v.major) {
    case 3:
    case 4:
        return L"Windows NT";
    case 5:
        if (v.minor == 0) return L"Windows 2000";
        if (v.minor == 1) return L"Windows XP";
        if (v.minor == 2) {
            // Version 5.2 gives "Windows XP" only for a workstation product on an AMD64 machine;
            // any other 5.2 record is the server name.
            if (v.productType == VER_NT_WORKSTATION && v.nativeArchitecture == PROCESSOR_ARCHITECTURE_AMD64)
                return L"Windows XP";
            return L"Windows 2003 Server";
        }
        return {};
    case 6:
        switch (v.minor) {
        case 0: return L"Windows Vista";
        case 1: return L"Windows 7";
        case 2:
        case 3: return L"Windows 8";
        case 4: return L"Windows 10";
        default: return {};
        }
    case 10:
        return L"Windows 10";
    default:
        return {};
    }
}

std::wstring GetOSName() { return OSNameFromVersion(ReadOsVersionRecord()); }

std::wstring GetSystemDir() { return SystemFolder(); }

bool IsWow64Process(HANDLE process, bool& wow64)
{
    using IsWow64Fn = BOOL(WINAPI*)(HANDLE, PBOOL);
    // The function is looked up once, on the first call. When it is missing or fails, wow64 is
    // left untouched and the result is false.
    static const auto fn = ProcAddress<IsWow64Fn>(L"kernel32.dll", "IsWow64Process");
    BOOL flag = FALSE;
    if (!fn || !fn(process, &flag)) return false;
    wow64 = flag != FALSE;
    return true;
}

bool IsWow64()
{
    // Two threads may both miss the cache and query. Each stores the same answer, so the race only
    // repeats work.
    int32_t cached = g_wow64Cache.load();
    if (cached != -1) return cached != 0;
    bool wow64 = false;
    if (!IsWow64Process(GetCurrentProcess(), wow64)) return false;
    g_wow64Cache.store(wow64 ? 1 : 0);
    return wow64;
}

// On success n holds the length including the terminating null, so n - 1 drops it. The n == 0
// check keeps that subtraction from wrapping.
std::wstring GetCurrentUserName()
{
    wchar_t buf[256] = {};
    DWORD n = 255;
    if (!GetUserNameW(buf, &n) || n == 0) return {};
    return std::wstring(buf, n - 1);
}

std::wstring TokenAccountName(HANDLE token, AccountForm form)
{
    std::vector<BYTE> info;
    DWORD size = 0;
    // The first call only learns the size. The loop grows the buffer while the call still reports
    // too small a buffer and asks for more than it has, so a size that stops growing ends the
    // loop.
    BOOL ok = GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    while (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > info.size()) {
        info.resize(size);
        ok = GetTokenInformation(token, TokenUser, info.data(), DWORD(info.size()), &size);
    }
    if (!ok) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    DWORD nameLen = 0, domainLen = 0;
    SID_NAME_USE use;
    // This call only fills in nameLen and domainLen, each counting its terminating null, and both
    // must be nonzero for the second call.
    LookupAccountSidW(nullptr, sid, nullptr, &nameLen, nullptr, &domainLen, &use);
    if (nameLen == 0 || domainLen == 0) return {};
    std::wstring name(nameLen, L'\0'), domain(domainLen, L'\0');
    if (!LookupAccountSidW(nullptr, sid, name.data(), &nameLen, domain.data(), &domainLen, &use)) return {};
    // c_str() cuts the strings at their terminating nulls, so a domain "HOST" and name "admin"
    // give "HOST\admin" without stray zeros.
    return form == AccountForm::WithDomain ? std::wstring(domain.c_str()) + L"\\" + name.c_str()
                                           : std::wstring(name.c_str());
}

std::wstring GetProcessUserName(DWORD processId)
{
    // A process that denies PROCESS_QUERY_INFORMATION or TOKEN_QUERY gives an empty name.
    UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId));
    if (!process) return {};
    UniqueHandle token;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) return {};
    return TokenAccountName(token.get(), AccountForm::NameOnly);
}

// Returns the first process in snapshot order whose file name matches, compared
// case-insensitively. An empty userName accepts any owner, and 0 means no match.
DWORD FindProcessIdByName(const std::wstring& imageName, const std::wstring& userName)
{
    DWORD found = 0;
    ScanProcesses([&](const PROCESSENTRY32W& e) {
        if (!SameText(ExtractFileName(e.szExeFile), imageName)) return false;
        if (!userName.empty() && !SameText(GetProcessUserName(e.th32ProcessID), userName)) return false;
        found = e.th32ProcessID;
        return true;
    });
    return found;
}

DWORD FindExplorerProcessId(const std::wstring& userName) { return FindProcessIdByName(L"explorer.exe", userName); }

// Returns the session of the first explorer.exe whose session is in the WTSActive state. A return
// of 0 means none was found, the same value as session 0.
DWORD FindActiveExplorerSession()
{
    DWORD found = 0;
    ScanProcesses([&](const PROCESSENTRY32W& e) {
        if (!SameText(ExtractFileName(e.szExeFile), L"explorer.exe")) return false;
        DWORD session = 0;
        if (!ProcessIdToSessionId(e.th32ProcessID, &session)) return false;
        LPWSTR buf = nullptr;
        DWORD bytes = 0;
        if (!WtsSessionInformation(session, WTSConnectState, buf, bytes)) return false;
        // The byte count is checked before the buffer is read as an INT connect state.
        bool active = buf && bytes >= sizeof(INT) && *reinterpret_cast<INT*>(buf) == WTSActive;
        WtsFree(buf);
        if (!active) return false;
        found = session;
        return true;
    });
    return found;
}

DWORD GetActiveSessionId()
{
    if (auto fn = State().activeConsole) {
        DWORD id = fn();
        // A console id of 0 or 0xFFFFFFFF (no session attached) is not accepted, so the explorer
        // scan decides instead.
        if (id != 0 && id != 0xFFFFFFFF) return id;
    }
    return FindActiveExplorerSession();
}

// Off Windows 2000, the user of the active session is asked first, and "system" counts as no user.
// Otherwise, or when that gives nothing, the owner of the first explorer.exe of any user is taken.
std::wstring GetLoggedOnUserName()
{
    std::wstring result;
    if (!State().windows2000) {
        LPWSTR buf = nullptr;
        DWORD bytes = 0;
        if (WtsSessionInformation(GetActiveSessionId(), WTSUserName, buf, bytes)) {
            if (buf) result = buf;
            if (SameText(result, L"system")) result.clear();
            WtsFree(buf);
        }
        if (!result.empty()) return result;
    }
    DWORD pid = FindExplorerProcessId(L"");
    if (pid) result = GetProcessUserName(pid);
    return result;
}

HANDLE GetTokenByName(const std::wstring& imageName, const std::wstring& userName)
{
    DWORD pid = FindProcessIdByName(imageName, userName);
    if (pid == 0) return nullptr;
    UniqueHandle token;
    {
        UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
        // If the process or its token cannot be opened, token stays empty and DuplicateTokenEx
        // below fails, giving nullptr.
        if (process) OpenProcessToken(process.get(), TOKEN_DUPLICATE, token.put());
    }
    HANDLE duplicate = nullptr;
    // The copy is a primary token at identification level with the most access allowed. The caller
    // owns it.
    if (!DuplicateTokenEx(token.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &duplicate))
        return nullptr;
    return duplicate;
}

DWORD GetTokenIntegrityLevel(HANDLE token)
{
    DWORD size = 0;
    // This call only learns the size. The buffer gets at least one byte, and a null token gives 0.
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<BYTE> buf(size ? size : 1);
    if (!token || !GetTokenInformation(token, TokenIntegrityLevel, buf.data(), DWORD(buf.size()), &size))
        return 0;
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.data())->Label.Sid;
    PUCHAR count = GetSidSubAuthorityCount(sid);
    if (!count || *count == 0) return 0;
    // The integrity level is the last sub-authority of the label SID, for example 0x2000 for a
    // medium-integrity token.
    PDWORD rid = GetSidSubAuthority(sid, DWORD(*count - 1));
    return rid ? *rid : 0;
}

std::wstring GetLastErrorText()
{
    // The code is read first, before any other call can change it.
    DWORD code = GetLastError();
    wchar_t buf[257] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 256,
                   nullptr);
    std::wstring msg = buf;
    while (!msg.empty() && (msg.back() <= L' ' || msg.back() == L'.')) msg.pop_back();
    return Format(L"[0x%X]%ls", unsigned(code), msg.c_str());
}


}  // namespace pelmo
