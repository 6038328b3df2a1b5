// Folder lookups: the shell's folders by CSIDL, and the shared TAppFrame
// with the application-data folders and its lookups by kind. Nothing here
// raises: a folder that cannot be resolved gives an empty text.
#pragma once

#include <string>

#include "platform/win.h"

namespace pelmo {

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

class TAppFrame {
public:
    explicit TAppFrame(const IDataFolderSource& src = RealDataFolderSource());
    std::wstring AppDataDir;        // without trailing backslash
    std::wstring CommonAppDataDir;  // without trailing backslash
    // The folder for a kind number; kind 14 and kinds above 35 give current.
    std::wstring FolderByKind(int kind, const std::wstring& current = L"") const;
    std::wstring ResolveDataFolder(bool allUsers) const;

private:
    const IDataFolderSource& m_src;
};

// The shared instance, made at start-up.
const TAppFrame& AppFrame();

}  // namespace pelmo
