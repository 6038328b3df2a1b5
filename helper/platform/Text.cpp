#include "platform/Text.h"

#include <shellapi.h>

#include <cstdarg>
#include <cwchar>
#include <cwctype>
#include <algorithm>

#include "platform/Handles.h"

// The linker places this symbol at the start of the image holding this code, so its address serves
// as that module's handle in ThisModule.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace pelmo {

// m_narrow is built from m_message, which relies on m_message being declared before m_narrow.
Error::Error(std::wstring message) : m_message(std::move(message)), m_narrow(ToUtf8(m_message)) {}

// Must be called inside a catch handler, since it rethrows the exception being handled. With none
// active, the bare throw calls std::terminate.
std::wstring CurrentErrorText()
{
    try {
        throw;
    } catch (const Error& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return FromUtf8(e.what());
    } catch (...) {
        return L"unknown failure";
    }
}

std::wstring Format(const wchar_t* fmt, ...)
{
    std::wstring out(256, L'\0');
    for (;;) {
        va_list ap;
        va_start(ap, fmt);
        // The argument list is restarted on each attempt because a formatting pass consumes it. A
        // negative result or a count that fills the whole buffer means truncation, and the buffer
        // doubles: 256, 512, 1024.
        int n = _vsnwprintf(out.data(), out.size(), fmt, ap);
        va_end(ap);
        if (n >= 0 && size_t(n) < out.size()) {
            out.resize(size_t(n));
            return out;
        }
        out.resize(out.size() * 2);
    }
}

// The flag only picks upper or lower case. Both calls convert in place and keep the length.
static std::wstring MapCase(std::wstring_view s, DWORD flag)
{
    std::wstring out(s);
    if (!out.empty()) {
        if (flag == LCMAP_UPPERCASE)
            CharUpperBuffW(out.data(), DWORD(out.size()));
        else
            CharLowerBuffW(out.data(), DWORD(out.size()));
    }
    return out;
}

std::wstring ToUpper(std::wstring_view s) { return MapCase(s, LCMAP_UPPERCASE); }
std::wstring ToLower(std::wstring_view s) { return MapCase(s, LCMAP_LOWERCASE); }

bool SameText(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() && ToUpper(a) == ToUpper(b);
}

bool StartsWithText(std::wstring_view s, std::wstring_view prefix)
{
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsWithText(std::wstring_view s, std::wstring_view suffix)
{
    return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

// The search runs on upper-cased copies while pieces are copied from the original, so unmatched
// text keeps its case. This relies on upper-casing keeping positions. Matches do not overlap, so
// "a.TXT b.txt" with ".txt" to ".log" gives "a.log b.log".
std::wstring ReplaceAllText(std::wstring_view s, std::wstring_view from, std::wstring_view to)
{
    if (from.empty()) return std::wstring(s);
    std::wstring upper = ToUpper(s);
    std::wstring upperFrom = ToUpper(from);
    std::wstring out;
    size_t pos = 0;
    for (;;) {
        size_t hit = upper.find(upperFrom, pos);
        if (hit == std::wstring::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::wstring Trim(std::wstring_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && s[b] <= L' ') ++b;
    while (e > b && s[e - 1] <= L' ') --e;
    return std::wstring(s.substr(b, e - b));
}

std::string ToCodePage(std::wstring_view s, UINT codePage)
{
    if (s.empty()) return {};
    // The first call asks for the size. A failed conversion gives an empty string.
    int n = WideCharToMultiByte(codePage, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(codePage, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring FromCodePage(std::string_view s, UINT codePage)
{
    if (s.empty()) return {};
    int n = MultiByteToWideChar(codePage, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(codePage, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

bool WriteAllBytes(HANDLE h, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size) {
        DWORD done = 0;
        // Each write is capped at 16 MiB so the count fits a DWORD. Partial writes continue from
        // where they stopped, and a write of 0 bytes is failure so the loop cannot spin.
        const DWORD part = DWORD(std::min<size_t>(size, 1u << 24));
        if (!WriteFile(h, p, part, &done, nullptr) || done == 0) return false;
        p += done;
        size -= done;
    }
    return true;
}

std::wstring ExtractFilePath(std::wstring_view path)
{
    // The separator is kept: "C:\dir\f.txt" gives "C:\dir\", "C:f.txt" gives "C:", and a bare name
    // gives empty. A forward slash is not a separator.
    size_t p = path.find_last_of(L"\\:");
    return p == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, p + 1));
}

std::wstring ExtractFileName(std::wstring_view path)
{
    size_t p = path.find_last_of(L"\\:");
    return std::wstring(p == std::wstring_view::npos ? path : path.substr(p + 1));
}

std::wstring ExtractFileDir(std::wstring_view path)
{
    std::wstring dir = ExtractFilePath(path);
    // A root keeps its backslash: "C:\f" gives "C:\" because the character before the backslash is
    // the colon, while "C:\dir\f" gives "C:\dir".
    if (dir.size() > 1 && dir.back() == L'\\' && dir[dir.size() - 2] != L':') dir.pop_back();
    return dir;
}

std::wstring IncludeTrailingBackslash(std::wstring_view path)
{
    std::wstring out(path);
    if (out.empty() || out.back() != L'\\') out.push_back(L'\\');
    return out;
}

std::wstring ExcludeTrailingBackslash(std::wstring_view path)
{
    std::wstring out(path);
    while (!out.empty() && out.back() == L'\\') out.pop_back();
    return out;
}

std::wstring ChangeFileExt(std::wstring_view path, std::wstring_view ext)
{
    // Only a dot after the last separator is an extension: "C:\a.b\c" becomes "C:\a.b\c" plus ext,
    // not "C:\a" plus ext.
    size_t p = path.find_last_of(L".\\:");
    std::wstring out(path);
    if (p != std::wstring_view::npos && path[p] == L'.') out.resize(p);
    out.append(ext);
    return out;
}

bool ExpandEnvironment(const std::wstring& text, std::wstring& expanded)
{
    // The returned size includes the terminating null, so a success of got ≤ n keeps got - 1
    // characters.
    DWORD n = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    // The environment may grow between the calls: asked again with the size
    // the last call wanted, a few times.
    for (int attempt = 0; attempt < 3 && n > 0; ++attempt) {
        std::wstring out(n, L'\0');
        const DWORD got = ExpandEnvironmentStringsW(text.c_str(), out.data(), n);
        if (got == 0) return false;
        if (got <= n) {
            out.resize(got - 1);
            expanded = std::move(out);
            return true;
        }
        n = got;
    }
    return false;
}

std::wstring ExpandFileName(std::wstring_view path)
{
    std::wstring in(path);
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        // When the buffer is too small the call returns the size it needs, which includes the
        // null. On failure the input comes back unchanged.
        DWORD n = GetFullPathNameW(in.c_str(), DWORD(out.size()), out.data(), nullptr);
        if (n == 0) return in;
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n + 1);
    }
}

bool IsNetworkOrDevicePath(std::wstring_view path)
{
    // Forward slashes compare as backslashes, and letters compare case-insensitively.
    auto startsWith = [&](std::wstring_view prefix) {
        if (path.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            wchar_t c = path[i], p = prefix[i];
            if (c == L'/') c = L'\\';
            if (towupper(c) != towupper(p)) return false;
        }
        return true;
    };
    // The local long and NT forms of a drive path are files; their UNC and
    // root-object forms are not.
    for (std::wstring_view local : {L"\\\\?\\", L"\\??\\"}) {
        if (startsWith(local)) {
            return startsWith(std::wstring(local) + L"UNC\\") || startsWith(std::wstring(local) + L"GLOBALROOT") ||
                   startsWith(std::wstring(local) + L"PIPE\\") || startsWith(std::wstring(local) + L"MAILSLOT\\");
        }
    }
    if (startsWith(L"\\\\")) return true;  // UNC (WebDAV's too) and \\.\ devices
    for (std::wstring_view redirector : {L"\\Device\\Mup\\", L"\\Device\\LanmanRedirector\\",
                                         L"\\Device\\WebDavRedirector\\", L"\\GLOBAL??\\"})
        if (startsWith(redirector)) return true;
    // A scheme such as http:// or file:// (a drive letter is one character).
    const size_t colon = path.find(L"://");
    return colon != std::wstring_view::npos && colon > 1;
}

std::wstring LongPath(std::wstring_view path)
{
    if (path.size() < 248 || path.rfind(L"\\\\?\\", 0) == 0) return std::wstring(path);
    // The prefix turns off the system's own parsing: the path is made
    // absolute and "." and ".." are resolved first.
    std::wstring full(path);
    std::vector<wchar_t> buf(full.size() + MAX_PATH);
    for (;;) {
        DWORD n = GetFullPathNameW(full.c_str(), DWORD(buf.size()), buf.data(), nullptr);
        if (n == 0) break;
        if (n < buf.size()) {
            full.assign(buf.data(), n);
            break;
        }
        buf.resize(n + 1);
    }
    if (full.rfind(L"\\\\?\\", 0) == 0) return full;
    // "\\server\share\..." becomes "\\?\UNC\server\share\...", since the long UNC form drops the
    // leading pair of backslashes.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

bool FileExists(const std::wstring& path)
{
    DWORD a = GetFileAttributesW(LongPath(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::wstring& path)
{
    DWORD a = GetFileAttributesW(LongPath(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsReparsePoint(const std::wstring& path)
{
    DWORD a = GetFileAttributesW(LongPath(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    // Only a tag that names another object makes a link (a name surrogate):
    // a OneDrive folder's cloud-file tag, deduplication and compression do
    // not. A tag that cannot be read counts as a link.
    WIN32_FIND_DATAW fd;
    // The name is searched without a trailing backslash so the entry itself is found. When the
    // reparse attribute is set, dwReserved0 holds the tag.
    HANDLE find = FindFirstFileW(LongPath(ExcludeTrailingBackslash(path)).c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return true;
    FindClose(find);
    const DWORD tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
    // Bit 0x20000000 is the tag's name-surrogate bit.
    return tag == 0 || (tag & 0x20000000) != 0;
}

// "C:\d\report.txt" tries "C:\d\report (2).txt" up to "(999)", and a folder "C:\d\out\" gives
// "C:\d\out (2)\". The result is empty when every candidate is taken.
std::wstring FreeNameBeside(const std::wstring& path)
{
    const bool folder = !path.empty() && path.back() == L'\\';
    const std::wstring full = ExcludeTrailingBackslash(path);
    const std::wstring name = ExtractFileName(full);
    const std::wstring dir = full.substr(0, full.size() - name.size());
    const size_t dot = name.rfind(L'.');
    const std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
    const std::wstring suffix = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
    for (int i = 2; i < 1000; ++i) {
        const std::wstring candidate = dir + stem + Format(L" (%d)", i) + suffix;
        // Only a name that is really free: a broken link or an unreadable
        // entry counts as taken.
        if (GetFileAttributesW(LongPath(candidate).c_str()) == INVALID_FILE_ATTRIBUTES &&
            GetLastError() == ERROR_FILE_NOT_FOUND)
            return folder ? candidate + L"\\" : candidate;
    }
    return {};
}

bool ForceDirectories(const std::wstring& path)
{
    std::wstring dir = ExcludeTrailingBackslash(path);
    if (dir.empty()) return false;
    if (DirectoryExists(dir)) return true;
    std::wstring parent = ExtractFileDir(dir);
    // The recursion stops when ExtractFileDir returns empty or the same text, as at a root.
    if (!parent.empty() && parent != dir && !DirectoryExists(parent)) {
        if (!ForceDirectories(parent)) return false;
    }
    // A failed CreateDirectoryW still counts as success when the directory exists, for example
    // when it was created meanwhile.
    return CreateDirectoryW(LongPath(dir).c_str(), nullptr) || DirectoryExists(dir);
}

std::wstring ModuleFileName(HMODULE module)
{
    std::wstring s(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(module, s.data(), DWORD(s.size()));
        if (n == 0) return {};
        // A truncated name returns the full buffer size, so only n below the size means the name
        // fit. Otherwise the buffer doubles.
        if (n < s.size()) {
            s.resize(n);
            return s;
        }
        s.resize(s.size() * 2);
    }
}

// This is the module holding this code, which can differ from the process's executable;
// ApplicationFolder uses the executable and keeps the trailing backslash.
HMODULE ThisModule() { return reinterpret_cast<HMODULE>(&__ImageBase); }

std::wstring ApplicationFolder() { return ExtractFilePath(ModuleFileName(nullptr)); }

std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine)
{
    std::vector<std::wstring> out;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &argc);
    if (!argv) return out;
    UniqueLocal hold(argv);
    // argv[0], the program, is skipped, so only the arguments are returned.
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

std::vector<std::wstring> CommandLineArguments() { return SplitCommandLine(GetCommandLineW()); }

std::wstring TimestampText(const SYSTEMTIME& t)
{
    // The fixed numeric form, year-month-day then 24-hour time, does not depend on the user's
    // locale.
    return Format(L"%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

bool LocalTimeOf(const FILETIME& utc, SYSTEMTIME& local, const TIME_ZONE_INFORMATION* zone)
{
    SYSTEMTIME u{};
    if (!FileTimeToSystemTime(&utc, &u)) return false;
    // A null zone means the currently set time zone.
    return SystemTimeToTzSpecificLocalTime(zone, &u, &local) != FALSE;
}

std::wstring LocalTimestampText(const FILETIME& utc)
{
    SYSTEMTIME t{};
    return LocalTimeOf(utc, t) ? TimestampText(t) : std::wstring();
}

bool LocalDosDateTime(const FILETIME& utc, WORD& date, WORD& time, const TIME_ZONE_INFORMATION* zone)
{
    SYSTEMTIME t{};
    FILETIME local{};
    // The local time is turned back into a FILETIME for the DOS conversion, which fails for years
    // outside the DOS range of 1980 to 2107.
    return LocalTimeOf(utc, t, zone) && SystemTimeToFileTime(&t, &local) && FileTimeToDosDateTime(&local, &date, &time);
}

std::string LineListBytes(const LineList& list)
{
    std::wstring text;
    // The bytes are the wide characters in memory order, little-endian, after the byte-order mark.
    // An empty list gives just the 2-byte mark, and each line ends in CRLF.
    text.push_back(wchar_t(0xFEFF));
    for (const auto& line : list) {
        text += line;
        text += L"\r\n";
    }
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

void SaveLineList(const LineList& list, const std::wstring& path)
{
    const std::string text = LineListBytes(list);
    // CREATE_ALWAYS replaces an existing file. Failures throw Error with the system error code.
    UniqueFile f(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) throw Error(Format(L"Cannot create file \"%ls\". (error %lu)", path.c_str(), GetLastError()));
    if (!WriteAllBytes(f.get(), text.data(), text.size()))
        throw Error(Format(L"Cannot write file \"%ls\". (error %lu)", path.c_str(), GetLastError()));
}

std::wstring RegionalDateTimeText(const SYSTEMTIME& t)
{
    wchar_t date[128] = {}, time[128] = {};
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, date, 128);
    std::wstring out = date;
    // The time is added only when some part of it is nonzero, so exact midnight shows the date
    // alone, in the user's short format.
    if (t.wHour || t.wMinute || t.wSecond || t.wMilliseconds) {
        GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, nullptr, time, 128);
        out += L' ';
        out += time;
    }
    return out;
}

}  // namespace pelmo
