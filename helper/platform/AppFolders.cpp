/*
 * Resolves folder paths, with fallbacks for when the shell cannot answer. GetSpecialFolderFrom and
 * ResolveDataFolderFrom ask an interface (the Win32-backed sources here, or any other passed in)
 * and step from the shell's answer to an environment variable or registry value, then to a path
 * built from a drive and the OS major version. TAppFrame resolves the two application-data folders
 * once in its constructor and keeps its source for later FolderByKind lookups; AppFrame shares one
 * instance.
 */
#include "platform/AppFolders.h"

#include <shlobj.h>

#include "platform/Registry.h"
#include "platform/Session.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

class RealSpecialSource final : public ISpecialFolderSource {
public:
    bool ShellFolder(HWND owner, int csidl, std::wstring& path) const override
    {
        wchar_t buf[261] = {};
        if (!SHGetSpecialFolderPathW(owner, buf, csidl, FALSE)) return false;
        path = buf;
        return true;
    }
    std::wstring Environment(const wchar_t* name) const override
    {
        // The first call returns the size needed including the terminator, 0 when the variable is
        // unset; the second returns the characters copied without it, so the resize drops the
        // terminator: "C:\ProgramData" gives 15, then 14.
        DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
        if (n == 0) return {};
        std::wstring v(n, L'\0');
        n = GetEnvironmentVariableW(name, v.data(), n);
        v.resize(n);
        return v;
    }
    std::wstring Kernel32Path() const override { return ModuleFileName(GetModuleHandleW(L"kernel32.dll")); }
    DWORD OsMajorAtStart() const override { return pelmo::OsMajorAtStart(); }
    bool Wow64() const override { return IsWow64(); }
    std::wstring CurrentUser() const override { return GetCurrentUserName(); }
};


class RealSource final : public IDataFolderSource {
public:
    bool ShellFolder(int csidl, std::wstring& path) const override
    {
        wchar_t buf[MAX_PATH + 1] = {};
        if (!SHGetSpecialFolderPathW(nullptr, buf, csidl, FALSE)) return false;
        path = buf;
        return true;
    }
    bool ShellFoldersValue(bool allUsers, std::wstring& path) const override
    {
        // TRegistry exceptions and an empty value both count as missing.
        try {
            TRegistry reg(KEY_QUERY_VALUE);
            reg.SelectRootKey(allUsers ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER);
            if (!reg.OpenPathForReading(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"))
                return false;
            path = reg.ReadText(allUsers ? L"Common AppData" : L"AppData");
            return !path.empty();
        } catch (...) {
            return false;
        }
    }
    std::wstring WindowsFolder() const override
    {
        wchar_t buf[MAX_PATH + 1] = {};
        // The buffer starts zeroed, so a failed call gives an empty text.
        GetWindowsDirectoryW(buf, MAX_PATH);
        return buf;
    }
    std::wstring UserName() const override { return GetCurrentUserName(); }
    DWORD OsMajor() const override { return OsMajorAtStart(); }
    bool FolderExists(const std::wstring& path) const override { return DirectoryExists(path); }
};

}  // namespace

std::wstring ShellFolderPath(int csidl)
{
    // The shell allocates the item list; it is freed with CoTaskMemFree whether or not the path
    // conversion worked.
    PIDLIST_ABSOLUTE pidl = nullptr;
    if (FAILED(SHGetSpecialFolderLocation(nullptr, csidl, &pidl)) || !pidl) return {};
    wchar_t buf[260] = {};
    BOOL ok = SHGetPathFromIDListW(pidl, buf);
    CoTaskMemFree(pidl);
    if (!ok) return {};
    return IncludeTrailingBackslash(buf);
}

const ISpecialFolderSource& RealSpecialFolderSource()
{
    static const RealSpecialSource source;
    return source;
}

std::wstring GetSpecialFolderFrom(const ISpecialFolderSource& src, HWND owner, int csidl)
{
    std::wstring result;
    if (!src.ShellFolder(owner, csidl, result)) result.clear();
    // An answer longer than two characters is taken as is; an empty or drive-only answer falls
    // through to the fallbacks.
    if (result.size() > 2) return result;

    // Only the Program Files kinds differ for a 32-bit process on 64-bit Windows, where they take
    // the "(x86)" variable and folder.
    const bool wow = (csidl == CSIDL_PROGRAM_FILES || csidl == CSIDL_PROGRAM_FILES_COMMON) && src.Wow64();
    const wchar_t* env = nullptr;
    std::wstring tailOld, tailNew;
    switch (csidl) {
    case CSIDL_APPDATA:
        env = L"APPDATA";
        tailOld = L"\\Documents and Settings\\" + src.CurrentUser() + L"\\Application Data";
        tailNew = L"\\Users\\" + src.CurrentUser() + L"\\AppData\\Roaming";
        break;
    case CSIDL_LOCAL_APPDATA:
        env = L"LOCALAPPDATA";
        tailOld = L"\\Documents and Settings\\" + src.CurrentUser() + L"\\Local Settings\\Application Data";
        tailNew = L"\\Users\\" + src.CurrentUser() + L"\\AppData\\Local";
        break;
    case CSIDL_COMMON_APPDATA:
        env = L"ProgramData";
        tailOld = L"\\Documents and Settings\\All Users\\Application Data";
        tailNew = L"\\ProgramData";
        break;
    case CSIDL_PROGRAM_FILES:
        env = wow ? L"ProgramFiles(x86)" : L"ProgramFiles";
        tailOld = tailNew = wow ? L"\\Program Files (x86)" : L"\\Program Files";
        break;
    case CSIDL_PROGRAM_FILES_COMMON:
        env = wow ? L"CommonProgramFiles(x86)" : L"CommonProgramFiles";
        tailOld = tailNew = wow ? L"\\Program Files (x86)\\Common Files" : L"\\Program Files\\Common Files";
        break;
    // Kinds without a fallback give back the shell's short or empty answer.
    default:
        return result;
    }
    // A set variable wins; otherwise the path is built from kernel32's drive and the running OS's
    // layout: with kernel32 at "C:\Windows\system32\kernel32.dll" on major 6, CSIDL_APPDATA gives
    // "C:\Users\<user>\AppData\Roaming", and below 6 the "Documents and Settings" form. A kernel32
    // path without a drive letter leaves a path starting with a backslash.
    std::wstring fromEnv = Trim(src.Environment(env));
    if (!fromEnv.empty()) return fromEnv;
    std::wstring k32 = src.Kernel32Path();
    std::wstring drive = k32.size() >= 2 && k32[1] == L':' ? k32.substr(0, 2) : std::wstring();
    return drive + (src.OsMajorAtStart() < 6 ? tailOld : tailNew);
}

std::wstring GetSpecialFolder(HWND owner, int csidl)
{
    return GetSpecialFolderFrom(RealSpecialFolderSource(), owner, csidl);
}

const IDataFolderSource& RealDataFolderSource()
{
    static const RealSource source;
    return source;
}

std::wstring ResolveDataFolderFrom(const IDataFolderSource& src, bool allUsers)
{
    std::wstring path;
    // Each step must name an existing folder to be used: the shell, then the Shell Folders
    // registry value, then a path built from the Windows drive and the user name; if that last one
    // does not exist either, the result is empty.
    if (src.ShellFolder(allUsers ? CSIDL_COMMON_APPDATA : CSIDL_APPDATA, path) && src.FolderExists(path)) return path;
    path.clear();
    if (src.ShellFoldersValue(allUsers, path) && src.FolderExists(path)) return path;
    const std::wstring drive = src.WindowsFolder().substr(0, 2);
    const std::wstring user = src.UserName();
    // A major version above 5 uses the Users and ProgramData layout.
    if (src.OsMajor() > 5)
        path = allUsers ? drive + L"\\ProgramData" : drive + L"\\Users\\" + user + L"\\AppData\\Roaming";
    else
        path = allUsers ? drive + L"\\Documents and Settings\\All Users\\Application Data"
                        : drive + L"\\Documents and Settings\\" + user + L"\\Application Data";
    return src.FolderExists(path) ? path : std::wstring();
}

TAppFrame::TAppFrame(const IDataFolderSource& src) : m_src(src)
{
    // A successful shell answer is kept without the existence check that ResolveDataFolder
    // applies; m_src is bound in the initializer list, so ResolveDataFolder can already use it
    // here.
    if (!src.ShellFolder(CSIDL_COMMON_APPDATA, CommonAppDataDir)) CommonAppDataDir = ResolveDataFolder(true);
    if (!src.ShellFolder(CSIDL_APPDATA, AppDataDir)) AppDataDir = ResolveDataFolder(false);
    // Trailing backslashes are dropped so callers can append "\name".
    CommonAppDataDir = ExcludeTrailingBackslash(CommonAppDataDir);
    AppDataDir = ExcludeTrailingBackslash(AppDataDir);
}

std::wstring TAppFrame::ResolveDataFolder(bool allUsers) const { return ResolveDataFolderFrom(m_src, allUsers); }

std::wstring TAppFrame::FolderByKind(FolderKind which, const std::wstring& current) const
{
    const int kind = int(which);
    // The shell folder of every kind past the first three, by kind.
    static const int kCsidl[] = {
        -1, -1, -1, CSIDL_INTERNET_CACHE, CSIDL_COOKIES, CSIDL_HISTORY, CSIDL_RECENT, CSIDL_DESKTOPDIRECTORY,
        CSIDL_PROGRAMS, CSIDL_FAVORITES, CSIDL_STARTUP, CSIDL_PROFILE, CSIDL_APPDATA, CSIDL_LOCAL_APPDATA, -1,
        CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILES_COMMON, CSIDL_STARTMENU, CSIDL_COMMON_APPDATA, CSIDL_LOCAL_APPDATA,
        CSIDL_FONTS, CSIDL_TEMPLATES, CSIDL_NETHOOD, CSIDL_SENDTO, CSIDL_MYMUSIC, CSIDL_MYVIDEO, CSIDL_PRINTHOOD,
        CSIDL_MYPICTURES, CSIDL_SYSTEMX86, CSIDL_PROGRAM_FILESX86, CSIDL_PROGRAM_FILES_COMMON,
        CSIDL_PROGRAM_FILES_COMMONX86, CSIDL_ADMINTOOLS, CSIDL_RESOURCES, CSIDL_CDBURN_AREA, CSIDL_PERSONAL,
    };
    // The table is indexed by kind, with 36 entries for kinds 0 to 35; its -1 slots are kinds 0 to
    // 2 and 14, which this check and the switch handle before the table is read.
    if (kind < 0 || kind > 35 || kind == 14) return current;
    wchar_t buf[MAX_PATH + 1] = {};
    switch (kind) {
    case 0:
        return GetWindowsDirectoryW(buf, MAX_PATH) ? ExcludeTrailingBackslash(buf) : std::wstring();
    case 1:
        return GetSystemDirectoryW(buf, MAX_PATH) ? ExcludeTrailingBackslash(buf) : std::wstring();
    case 2:
        // GetTempPathW returns 0 on failure, and its path ends in a backslash, which is kept.
        return GetTempPathW(MAX_PATH, buf) ? std::wstring(buf) : std::wstring();
    default: {
        std::wstring path;
        // A kind whose shell lookup fails gives an empty text.
        if (!m_src.ShellFolder(kCsidl[kind], path)) return {};
        return ExcludeTrailingBackslash(path);
    }
    }
}

const TAppFrame& AppFrame()
{
    // Built on the first call with the real source, so both data folders are resolved then; later
    // calls share the same instance.
    static const TAppFrame frame;
    return frame;
}

}  // namespace pelmo
