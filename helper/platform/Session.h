// Session and environment queries: Windows name, the system folder, WOW64,
// user names, tokens and integrity levels. No function here raises: every
// failure gives an empty text, 0 or false.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win.h"

namespace pelmo {

// The parts of the version record that decide the short Windows name.
struct OsVersionRecord {
    DWORD major = 0;
    DWORD minor = 0;
    DWORD platformId = 0;
    BYTE productType = 0;
    WORD nativeArchitecture = 0;
};

// GetVersionExW into a zero-filled record of the extended size; with
// basicFallback, a failed call is repeated with the basic record size.
bool QueryVersionEx(OSVERSIONINFOEXW& v, bool basicFallback = false);

// Reads the version record of the running system (the manifest makes
// GetVersionExW report the true version).
OsVersionRecord ReadOsVersionRecord();
// Short Windows name for a version record ("Windows 7", ...), or empty.
std::wstring OSNameFromVersion(const OsVersionRecord& v);
std::wstring GetOSName();

// The system folder, without trailing backslash (platform/OptionalApi.h).
std::wstring GetSystemDir();

bool IsWow64();
// Whether a process runs under WOW64 (IsWow64Process, looked up by name);
// false when the system cannot say.
bool IsWow64Process(HANDLE process, bool& wow64);

std::wstring GetCurrentUserName();
std::wstring GetLoggedOnUserName();
std::wstring GetProcessUserName(DWORD processId);
// The account of a token: "name", or "domain\\name" with WithDomain; empty
// when it cannot be read.
enum class AccountForm { NameOnly, WithDomain };
std::wstring TokenAccountName(HANDLE token, AccountForm form);
DWORD FindProcessIdByName(const std::wstring& imageName, const std::wstring& userName);
DWORD FindExplorerProcessId(const std::wstring& userName);
DWORD GetActiveSessionId();
DWORD FindActiveExplorerSession();
// A new primary token of the first matching process; the caller closes it.
HANDLE GetTokenByName(const std::wstring& imageName, const std::wstring& userName);
DWORD GetTokenIntegrityLevel(HANDLE token);
std::wstring GetLastErrorText();

// The version numbers read once at process start.
DWORD OsMajorAtStart();
bool IsWindows2000();

}  // namespace pelmo
