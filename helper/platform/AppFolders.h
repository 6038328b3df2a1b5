// Folder lookups: the shell's folders by CSIDL, and the shared TAppFrame
// with the application-data folders and its lookups by kind. Nothing here
// raises: a folder that cannot be resolved gives an empty text.
#pragma once

#include <string>

#include "platform/win.h"

#include <shlobj.h>

namespace pelmo {

// What GetSpecialFolder asks of the platform, so the fallbacks can be fed
// real-shaped answers.
class ISpecialFolderSource {
public:
    virtual ~ISpecialFolderSource() = default;
    // The shell's answer; false when the shell call fails.
    virtual bool ShellFolder(HWND owner, int csidl, std::wstring& path) const = 0;
    virtual std::wstring Environment(const wchar_t* name) const = 0;
    virtual std::wstring Kernel32Path() const = 0;
    virtual DWORD OsMajorAtStart() const = 0;
    virtual bool Wow64() const = 0;
    virtual std::wstring CurrentUser() const = 0;
};
const ISpecialFolderSource& RealSpecialFolderSource();

std::wstring GetSpecialFolderFrom(const ISpecialFolderSource& src, HWND owner, int csidl);
std::wstring GetSpecialFolder(HWND owner, int csidl);

// A shell folder with a trailing backslash, or empty.
std::wstring ShellFolderPath(int csidl);

// What the application-data folder lookups ask of the platform.
class IDataFolderSource {
public:
    virtual ~IDataFolderSource() = default;
    virtual bool ShellFolder(int csidl, std::wstring& path) const = 0;
    // "Shell Folders" value of HKLM (all users) or HKCU; false when missing.
    virtual bool ShellFoldersValue(bool allUsers, std::wstring& path) const = 0;
    virtual std::wstring WindowsFolder() const = 0;
    virtual std::wstring UserName() const = 0;
    virtual DWORD OsMajor() const = 0;
    virtual bool FolderExists(const std::wstring& path) const = 0;
};
const IDataFolderSource& RealDataFolderSource();

std::wstring ResolveDataFolderFrom(const IDataFolderSource& src, bool allUsers);

// The folders TAppFrame answers for, by the kind numbers its callers have
// always used. Kind 14 (Current) is no folder: the caller's text comes back.
enum class FolderKind : int {
    Windows = 0,
    System = 1,
    Temp = 2,  // keeps its trailing backslash
    InternetCache = 3,
    Cookies = 4,
    History = 5,
    Recent = 6,
    Desktop = 7,
    Programs = 8,
    Favorites = 9,
    Startup = 10,
    Profile = 11,
    AppData = 12,
    LocalAppData = 13,
    Current = 14,
    ProgramFiles = 15,  // as this process sees it: "Program Files (x86)" for a 32-bit one on 64-bit Windows
    CommonFiles = 16,
    StartMenu = 17,
    CommonAppData = 18,
    LocalAppDataAgain = 19,
    Fonts = 20,
    Templates = 21,
    NetHood = 22,
    SendTo = 23,
    Music = 24,
    Video = 25,
    PrintHood = 26,
    Pictures = 27,
    SystemX86 = 28,
    ProgramFilesX86 = 29,
    CommonFilesAgain = 30,
    CommonFilesX86 = 31,
    AdminTools = 32,
    Resources = 33,
    CdBurnArea = 34,
    Personal = 35,
};

class TAppFrame {
public:
    explicit TAppFrame(const IDataFolderSource& src = RealDataFolderSource());
    std::wstring AppDataDir;        // without trailing backslash
    std::wstring CommonAppDataDir;  // without trailing backslash
    // The folder of a kind, without trailing backslash (but Temp); empty when
    // the system cannot resolve it. Current, and any value outside the
    // kinds, gives current.
    std::wstring FolderByKind(FolderKind kind, const std::wstring& current = L"") const;
    std::wstring ResolveDataFolder(bool allUsers) const;

private:
    const IDataFolderSource& m_src;
};

// The shared instance, made at start-up.
const TAppFrame& AppFrame();

}  // namespace pelmo
