#include "platform/ExactPaths.h"

#include <vector>

#include "platform/Text.h"
#include "platform/win.h"

namespace pelmo {

bool NameEndsInDotOrBlank(const std::wstring& path)
{
    // Runs while start <= size so the last name is checked too; the last pass sets start past the
    // end.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring part = path.substr(start, end - start);
        // "." and ".." end in a dot but are folder steps, so they are skipped.
        if (!part.empty() && part != L"." && part != L".." && (part.back() == L'.' || part.back() == L' '))
            return true;
        start = end + 1;
    }
    return false;
}

bool NameParsingAlters(const std::wstring& path)
{
    if (NameEndsInDotOrBlank(path)) return true;
    const size_t slash = path.find_last_of(L"\\/:");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (name.empty()) return false;
    // The base ends at the first dot or colon; blanks before it are dropped.
    std::wstring base = name.substr(0, name.find_first_of(L".:"));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    base = ToUpper(base);
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" || base == L"CONIN$" ||
        base == L"CONOUT$")
        return true;
    // Only four-letter bases count: "COM1" and "LPT³" match, while "COM" and "COM10" do not.
    if (base.size() == 4 && (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0)) {
        const wchar_t d = base[3];
        return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
    }
    return false;
}

std::wstring ExactPath(const std::wstring& path)
{
    if (path.empty()) return {};
    if (path.rfind(L"\\\\?\\", 0) == 0) return path;
    const bool unc = path.rfind(L"\\\\", 0) == 0;
    const bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
    // The wrap in backslashes lets a leading or ending "." or ".." match: "a\.." becomes "\a\..\",
    // which holds "\..\".
    const bool dotted = (L"\\" + path + L"\\").find(L"\\.\\") != std::wstring::npos ||
                        (L"\\" + path + L"\\").find(L"\\..\\") != std::wstring::npos;
    std::wstring full = path;
    if (!(unc || drive) || dotted) {
        // Only the folder part is made full: the last name stays exactly.
        const std::wstring dir = ExtractFilePath(path);
        const std::wstring name = ExtractFileName(path);
        std::vector<wchar_t> buf(dir.size() + MAX_PATH);
        for (;;) {
            // A result at least as large as the buffer is the size needed, terminator included, so
            // the buffer grows and the call repeats.
            const DWORD n = GetFullPathNameW(dir.empty() ? L"." : dir.c_str(), DWORD(buf.size()), buf.data(), nullptr);
            // When the folder cannot be resolved, the path is returned with the prefix added and
            // nothing else changed.
            if (n == 0) return L"\\\\?\\" + path;
            if (n < buf.size()) {
                full = IncludeTrailingBackslash(std::wstring(buf.data(), n)) + name;
                break;
            }
            buf.resize(n + 1);
        }
        if (full.rfind(L"\\\\?\\", 0) == 0) return full;
        if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
        return L"\\\\?\\" + full;
    }
    if (unc) return L"\\\\?\\UNC\\" + path.substr(2);
    return L"\\\\?\\" + path;
}

}  // namespace pelmo
