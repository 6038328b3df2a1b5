/*
 * Checks how special folders are resolved, using fake sources in place of the shell and the
 * system. GetSpecialFolderFrom takes the shell's answer first. For folders it has a fallback for,
 * it then tries a trimmed environment variable, then a path built from the Windows version, WOW64
 * and the user name on the system drive. ResolveDataFolderFrom tries the shell folder, then a
 * ShellFolders value, then a path built under the Windows folder's drive, and takes each candidate
 * only if the fake says that folder exists. The last test checks the real AppFrame on the machine
 * it runs on.
 */
#include "platform/AppFolders.h"

#include <gtest/gtest.h>

#include "platform/Session.h"
#include "platform/Text.h"

namespace pelmo {
namespace {

// Real-shaped shell and environment answers.
class FakeSource : public ISpecialFolderSource {
public:
    bool shellOk = false;
    std::wstring shell;
    std::map<std::wstring, std::wstring> env;
    // Every expected fallback below starts with D:, the drive of this path, not the shell's C:.
    std::wstring kernel32 = L"D:\\WINDOWS\\system32\\kernel32.dll";
    DWORD major = 10;
    bool wow = false;

    bool ShellFolder(HWND, int, std::wstring& path) const override
    {
        if (shellOk) path = shell;
        return shellOk;
    }
    std::wstring Environment(const wchar_t* name) const override
    {
        auto it = env.find(name);
        // A variable that is not set reads as an empty string.
        return it == env.end() ? L"" : it->second;
    }
    std::wstring Kernel32Path() const override { return kernel32; }
    DWORD OsMajorAtStart() const override { return major; }
    bool Wow64() const override { return wow; }
    std::wstring CurrentUser() const override { return L"anna"; }
};

TEST(SpecialFolder, FallbacksByFolderAndWindowsVersion)
{
    struct Case {
        int csidl;
        DWORD major;
        bool wow;
        const wchar_t* expected;
    };
    // Major 5 gives the Documents and Settings layout and 6 or above the Users layout. Wow picks
    // the (x86) folders.
    const Case cases[] = {
        {CSIDL_APPDATA, 10, false, L"D:\\Users\\anna\\AppData\\Roaming"},
        {CSIDL_APPDATA, 5, false, L"D:\\Documents and Settings\\anna\\Application Data"},
        {CSIDL_LOCAL_APPDATA, 6, false, L"D:\\Users\\anna\\AppData\\Local"},
        {CSIDL_LOCAL_APPDATA, 5, false, L"D:\\Documents and Settings\\anna\\Local Settings\\Application Data"},
        {CSIDL_COMMON_APPDATA, 6, false, L"D:\\ProgramData"},
        {CSIDL_COMMON_APPDATA, 5, false, L"D:\\Documents and Settings\\All Users\\Application Data"},
        {CSIDL_PROGRAM_FILES, 10, true, L"D:\\Program Files (x86)"},
        {CSIDL_PROGRAM_FILES, 10, false, L"D:\\Program Files"},
        {CSIDL_PROGRAM_FILES_COMMON, 5, true, L"D:\\Program Files (x86)\\Common Files"},
        {CSIDL_PROGRAM_FILES_COMMON, 10, false, L"D:\\Program Files\\Common Files"},
    };
    for (const auto& c : cases) {
        FakeSource src;
        src.major = c.major;
        src.wow = c.wow;
        // Each case runs twice: once with the shell failing outright and once with the shell
        // answering a bare drive. Both runs must give the same fallback.
        for (bool bareDrive : {false, true}) {
            src.shellOk = bareDrive;  // "C:" counts as a failure too
            src.shell = L"C:";
            EXPECT_EQ(GetSpecialFolderFrom(src, nullptr, c.csidl), c.expected) << c.csidl << " " << c.major;
        }
    }
}

TEST(SpecialFolder, EnvironmentWinsOverTheDriveAndIsTrimmed)
{
    FakeSource src;
    src.wow = true;
    // Under WOW64 the (x86) variable is read, with its blanks and tab trimmed.
    src.env[L"ProgramFiles(x86)"] = L"  E:\\PF86\t";
    src.env[L"ProgramFiles"] = L"E:\\PF";
    EXPECT_EQ(GetSpecialFolderFrom(src, nullptr, CSIDL_PROGRAM_FILES), L"E:\\PF86");
    src.wow = false;
    EXPECT_EQ(GetSpecialFolderFrom(src, nullptr, CSIDL_PROGRAM_FILES), L"E:\\PF");
    // A value of only whitespace trims to empty and is ignored, so the drive-based fallback is
    // used.
    src.env[L"APPDATA"] = L" \r\n ";
    EXPECT_EQ(GetSpecialFolderFrom(src, nullptr, CSIDL_APPDATA), L"D:\\Users\\anna\\AppData\\Roaming");
}

TEST(SpecialFolder, ShellAnswerAndFoldersOutsideTheTable)
{
    FakeSource src;
    src.shellOk = true;
    src.shell = L"C:\\Users\\anna\\Desktop";
    EXPECT_EQ(GetSpecialFolderFrom(src, nullptr, CSIDL_DESKTOPDIRECTORY), L"C:\\Users\\anna\\Desktop");
    // A folder with no fallback keeps even a bare-drive answer. Only folders that have a fallback
    // refuse it.
    src.shell = L"C:";
    EXPECT_EQ(GetSpecialFolderFrom(src, nullptr, CSIDL_DESKTOPDIRECTORY), L"C:");
    src.shellOk = false;
    // When the shell fails and there is no fallback, the result is empty.
    EXPECT_EQ(GetSpecialFolderFrom(src, nullptr, CSIDL_DESKTOPDIRECTORY), L"");
    src.shellOk = true;
    src.shell = L"X:\\PD";
    // A full shell answer wins over the table's fallback.
    EXPECT_EQ(GetSpecialFolderFrom(src, nullptr, CSIDL_COMMON_APPDATA), L"X:\\PD");
}

// The real platform calls, once, under Wine.
class FakeFolders : public IDataFolderSource {
public:
    bool shellOk = false;
    std::map<bool, std::wstring> shellFolders;
    DWORD major = 6;
    std::map<std::wstring, bool> exists;
    bool ShellFolder(int csidl, std::wstring& path) const override
    {
        // The path is filled in even when the call reports failure. The result depends only on
        // shellOk and the exists map.
        path = csidl == CSIDL_COMMON_APPDATA ? L"S:\\Common" : L"S:\\Roaming";
        return shellOk;
    }
    bool ShellFoldersValue(bool all, std::wstring& path) const override
    {
        auto it = shellFolders.find(all);
        if (it == shellFolders.end()) return false;
        path = it->second;
        return true;
    }
    std::wstring WindowsFolder() const override { return L"C:\\Windows"; }
    std::wstring UserName() const override { return L"anna"; }
    DWORD OsMajor() const override { return major; }
    bool FolderExists(const std::wstring& p) const override
    {
        auto it = exists.find(p);
        return it != exists.end() && it->second;
    }
};

TEST(AppFrame, DataFolderFallbacks)
{
    FakeFolders f;
    f.shellOk = true;
    f.exists[L"S:\\Common"] = true;
    EXPECT_EQ(ResolveDataFolderFrom(f, true), L"S:\\Common");
    // The shell still succeeds, but its folder is missing, so the ShellFolders value is tried
    // next.
    f.exists[L"S:\\Common"] = false;  // the shell names a folder that is gone
    f.shellFolders[true] = L"R:\\FromRegistry";
    f.exists[L"R:\\FromRegistry"] = true;
    EXPECT_EQ(ResolveDataFolderFrom(f, true), L"R:\\FromRegistry");
    f.shellFolders.clear();
    f.exists[L"C:\\ProgramData"] = true;
    // With no ShellFolders value, the path is built on the drive of WindowsFolder (C:\Windows).
    EXPECT_EQ(ResolveDataFolderFrom(f, true), L"C:\\ProgramData");
    f.exists[L"C:\\Users\\anna\\AppData\\Roaming"] = true;
    // For the per-user folder, the shell's S:\Roaming is not in the exists map, so the built path
    // is used.
    EXPECT_EQ(ResolveDataFolderFrom(f, false), L"C:\\Users\\anna\\AppData\\Roaming");
    f.major = 5;
    // On major 5 the common candidate is not in the exists map, so every step fails and the result
    // is empty.
    EXPECT_EQ(ResolveDataFolderFrom(f, true), L"");
    f.exists[L"C:\\Documents and Settings\\anna\\Application Data"] = true;
    EXPECT_EQ(ResolveDataFolderFrom(f, false), L"C:\\Documents and Settings\\anna\\Application Data");
}

TEST(AppFrame, FoldersByKindOnThisSystem)
{
    const TAppFrame& frame = AppFrame();
    EXPECT_TRUE(DirectoryExists(frame.AppDataDir)) << ToUtf8(frame.AppDataDir);
    EXPECT_TRUE(DirectoryExists(frame.CommonAppDataDir)) << ToUtf8(frame.CommonAppDataDir);
    // AppDataDir has no trailing backslash, while Temp (below) keeps one.
    EXPECT_NE(frame.AppDataDir.back(), L'\\');
    std::wstring temp = frame.FolderByKind(FolderKind::Temp);
    EXPECT_EQ(temp.back(), L'\\');
    std::wstring windows = frame.FolderByKind(FolderKind::Windows);
    EXPECT_NE(windows.back(), L'\\');
    EXPECT_TRUE(DirectoryExists(windows));
    EXPECT_TRUE(EndsWithText(frame.FolderByKind(FolderKind::System), L"\\system32"));
    EXPECT_TRUE(DirectoryExists(frame.FolderByKind(FolderKind::ProgramFiles)));
    EXPECT_EQ(frame.FolderByKind(FolderKind::Current, L"kept"), L"kept");
    // An unknown kind, like Current, returns the default argument unchanged.
    EXPECT_EQ(frame.FolderByKind(FolderKind(36), L"kept"), L"kept");
    std::wstring desktop = ShellFolderPath(CSIDL_DESKTOPDIRECTORY);
    EXPECT_EQ(desktop.back(), L'\\');
    EXPECT_TRUE(DirectoryExists(desktop));
}

}  // namespace
}  // namespace pelmo
