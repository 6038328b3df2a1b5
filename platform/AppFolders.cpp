/*
 * Resolves the paths of Windows folders. A live IDataFolderSource answers shell, registry,
 * Windows-folder, user-name and OS-version queries. ResolveDataFolderFrom falls back from the
 * shell's folder to the registry's Shell Folders value, then to a path built from the system drive
 * and user name. TAppFrame fills its two data-folder fields when it is built and maps kind numbers
 * to folders, most of them through its source. AppFrame and RealDataFolderSource each hand out one
 * static instance.
 */
#include "platform/AppFolders.h"

#include <shlobj.h>

#include "platform/Registry.h"
#include "platform/Session.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

// The live source: every query is answered by the running system at the moment it is asked, with
// nothing cached.
class RealSource final : public IDataFolderSource {
public:
    bool ShellFolder(int csidl, std::wstring& path) const override
    {
        wchar_t buf[MAX_PATH + 1] = {};
        // FALSE as the last argument: the shell is not asked to create the folder.
        if (!SHGetSpecialFolderPathW(nullptr, buf, csidl, FALSE)) return false;
        path = buf;
        return true;
    }
    bool ShellFoldersValue(bool allUsers, std::wstring& path) const override
    {
        // Anything the registry wrapper raises ends as false, so the caller moves on to its next
        // fallback.
        try {
            TRegistry reg(KEY_QUERY_VALUE);
            reg.SelectRootKey(allUsers ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER);
            if (!reg.OpenPathForReading(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"))
                return false;
            path = reg.ReadText(allUsers ? L"Common AppData" : L"AppData");
            // An empty value counts as missing, the same as an absent one.
            return !path.empty();
        } catch (...) {
            return false;
        }
    }
    std::wstring WindowsFolder() const override
    {
        wchar_t buf[MAX_PATH + 1] = {};
        // The result is not tested. On failure the zeroed buffer yields empty text, and the
        // two-character drive prefix taken from it in ResolveDataFolderFrom is then empty too.
        GetWindowsDirectoryW(buf, MAX_PATH);
        return buf;
    }
    std::wstring UserName() const override { return GetCurrentUserName(); }
    DWORD OsMajor() const override { return OsMajorAtStart(); }
    bool FolderExists(const std::wstring& path) const override { return DirectoryExists(path); }
};

}  // namespace

// Goes through an item ID list rather than SHGetSpecialFolderPathW, and appends a backslash;
// RealSource::ShellFolder leaves the path as the shell gives it.
std::wstring ShellFolderPath(int csidl)
{
    PIDLIST_ABSOLUTE pidl = nullptr;
    if (FAILED(SHGetSpecialFolderLocation(nullptr, csidl, &pidl)) || !pidl) return {};
    wchar_t buf[260] = {};
    BOOL ok = SHGetPathFromIDListW(pidl, buf);
    // The list is freed before ok is tested, so it is released on both paths.
    CoTaskMemFree(pidl);
    if (!ok) return {};
    return IncludeTrailingBackslash(buf);
}

const IDataFolderSource& RealDataFolderSource()
{
    static const RealSource source;
    return source;
}

std::wstring ResolveDataFolderFrom(const IDataFolderSource& src, bool allUsers)
{
    std::wstring path;
    if (src.ShellFolder(allUsers ? CSIDL_COMMON_APPDATA : CSIDL_APPDATA, path) && src.FolderExists(path)) return path;
    // The registry try starts from empty text rather than from the shell path that was just
    // rejected.
    path.clear();
    if (src.ShellFoldersValue(allUsers, path) && src.FolderExists(path)) return path;
    const std::wstring drive = src.WindowsFolder().substr(0, 2);
    const std::wstring user = src.UserName();
    // Major versions above 5 use the Users and ProgramData layout; 5 and below use the Documents
    // and Settings one.
    if (src.OsMajor() > 5)
        path = allUsers ? drive + L"\\ProgramData" : drive + L"\\Users\\" + user + L"\\AppData\\Roaming";
    else
        path = allUsers ? drive + L"\\Documents and Settings\\All Users\\Application Data"
                        : drive + L"\\Documents and Settings\\" + user + L"\\Application Data";
    // Even the built path must exist, otherwise the result is empty, which is how an unresolvable
    // folder shows to callers.
    return src.FolderExists(path) ? path : std::wstring();
}

// The shell's answer is taken without an existence check. Only when the shell gives nothing does
// the full ResolveDataFolder chain run, and that may return empty.
TAppFrame::TAppFrame(const IDataFolderSource& src) : m_src(src)
{
    if (!src.ShellFolder(CSIDL_COMMON_APPDATA, CommonAppDataDir)) CommonAppDataDir = ResolveDataFolder(true);
    if (!src.ShellFolder(CSIDL_APPDATA, AppDataDir)) AppDataDir = ResolveDataFolder(false);
    CommonAppDataDir = ExcludeTrailingBackslash(CommonAppDataDir);
    AppDataDir = ExcludeTrailingBackslash(AppDataDir);
}

std::wstring TAppFrame::ResolveDataFolder(bool allUsers) const { return ResolveDataFolderFrom(m_src, allUsers); }

std::wstring TAppFrame::FolderByKind(int kind, const std::wstring& current) const
{
    // Indexed by kind, with 36 entries for kinds 0 to 35. The -1 entries at 0 to 2 are never read
    // because the switch answers those kinds, and the one at 14 is never read because that kind
    // returns early. Example: kind 12 gives CSIDL_APPDATA.
    static const int kCsidl[] = {
        -1, -1, -1, CSIDL_INTERNET_CACHE, CSIDL_COOKIES, CSIDL_HISTORY, CSIDL_RECENT, CSIDL_DESKTOPDIRECTORY,
        CSIDL_PROGRAMS, CSIDL_FAVORITES, CSIDL_STARTUP, CSIDL_PROFILE, CSIDL_APPDATA, CSIDL_LOCAL_APPDATA, -1,
        CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILES_COMMON, CSIDL_STARTMENU, CSIDL_COMMON_APPDATA, CSIDL_LOCAL_APPDATA,
        CSIDL_FONTS, CSIDL_TEMPLATES, CSIDL_NETHOOD, CSIDL_SENDTO, CSIDL_MYMUSIC, CSIDL_MYVIDEO, CSIDL_PRINTHOOD,
        CSIDL_MYPICTURES, CSIDL_SYSTEMX86, CSIDL_PROGRAM_FILESX86, CSIDL_PROGRAM_FILES_COMMON,
        CSIDL_PROGRAM_FILES_COMMONX86, CSIDL_ADMINTOOLS, CSIDL_RESOURCES, CSIDL_CDBURN_AREA, CSIDL_PERSONAL,
    };
    // Guards the table index: negative kinds, kinds above 35 and the unmapped 14 hand back the
    // caller's current value unchanged.
    if (kind < 0 || kind > 35 || kind == 14) return current;
    wchar_t buf[MAX_PATH + 1] = {};
    switch (kind) {
    case 0:
        return GetWindowsDirectoryW(buf, MAX_PATH) ? ExcludeTrailingBackslash(buf) : std::wstring();
    case 1:
        return GetSystemDirectoryW(buf, MAX_PATH) ? ExcludeTrailingBackslash(buf) : std::wstring();
    case 2:
        // Unlike kinds 0 and 1, the temp path is returned as the system gives it, with its
        // trailing backslash.
        return GetTempPathW(MAX_PATH, buf) ? std::wstring(buf) : std::wstring();
    default: {
        std::wstring path;
        // Kinds 3 to 35 go through m_src; a failure gives empty text, not current.
        if (!m_src.ShellFolder(kCsidl[kind], path)) return {};
        return ExcludeTrailingBackslash(path);
    }
    }
}

// Built on first use with the live source; every caller shares this one instance and its two
// data-folder fields.
const TAppFrame& AppFrame()
{
    static const TAppFrame frame;
    return frame;
}

}  // namespace pelmo
