#include "platform/Session.h"

#include <gtest/gtest.h>

#include <map>
#include <shlobj.h>

#include "platform/AppFolders.h"
#include "platform/Handles.h"
#include "platform/Text.h"

namespace pelmo {
namespace {

TEST(SessionOSName, VersionTable)
{
    struct Case {
        DWORD major, minor, platform;
        BYTE type;
        WORD arch;
        const wchar_t* name;
    };
    const BYTE ws = VER_NT_WORKSTATION, srv = VER_NT_SERVER;
    const WORD x86 = PROCESSOR_ARCHITECTURE_INTEL, amd64 = PROCESSOR_ARCHITECTURE_AMD64;
    const Case cases[] = {
        {4, 0, 2, ws, x86, L"Windows NT"},   {3, 51, 2, ws, x86, L"Windows NT"},
        {5, 0, 2, ws, x86, L"Windows 2000"}, {5, 1, 2, ws, x86, L"Windows XP"},
        {5, 2, 2, ws, amd64, L"Windows XP"}, {5, 2, 2, ws, x86, L"Windows 2003 Server"},
        {5, 2, 2, srv, amd64, L"Windows 2003 Server"}, {5, 3, 2, ws, x86, L""},
        {6, 0, 2, ws, x86, L"Windows Vista"}, {6, 1, 2, ws, amd64, L"Windows 7"},
        {6, 2, 2, ws, x86, L"Windows 8"},    {6, 3, 2, ws, x86, L"Windows 8"},
        {6, 4, 2, ws, x86, L"Windows 10"},   {6, 5, 2, ws, x86, L""},
        {10, 0, 2, ws, amd64, L"Windows 10"}, {10, 0, 1, ws, x86, L""},
        {11, 0, 2, ws, x86, L""},
    };
    for (const auto& c : cases) {
        OsVersionRecord v{c.major, c.minor, c.platform, c.type, c.arch};
        EXPECT_EQ(OSNameFromVersion(v), c.name) << c.major << "." << c.minor << " arch " << c.arch;
    }
}

TEST(SessionReal, QueriesAnswerOnThisSystem)
{
    std::wstring os = GetOSName();
    EXPECT_FALSE(os.empty());
    EXPECT_EQ(os.rfind(L"Windows ", 0), 0u) << ToUtf8(os);

    std::wstring sys = GetSystemDir();
    EXPECT_TRUE(EndsWithText(sys, L"\\system32")) << ToUtf8(sys);

    std::wstring desktop = GetSpecialFolder(nullptr, CSIDL_DESKTOPDIRECTORY);
    EXPECT_TRUE(DirectoryExists(desktop)) << ToUtf8(desktop);
    std::wstring pf = GetSpecialFolder(nullptr, CSIDL_PROGRAM_FILES);
    EXPECT_TRUE(DirectoryExists(pf)) << ToUtf8(pf);

    std::wstring me = GetCurrentUserName();
    EXPECT_FALSE(me.empty());
    EXPECT_TRUE(SameText(GetProcessUserName(GetCurrentProcessId()), me));
    EXPECT_EQ(GetProcessUserName(0xFFFFFFF0u), L"");

    BOOL wow = FALSE;
    ::IsWow64Process(GetCurrentProcess(), &wow);
    EXPECT_EQ(IsWow64(), wow != FALSE);
    EXPECT_EQ(IsWow64(), wow != FALSE);  // the cached answer

    HANDLE own = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own));
    UniqueHandle token(own);
    DWORD level = GetTokenIntegrityLevel(token.get());
    EXPECT_TRUE(level == 0x1000 || level == 0x2000 || level == 0x3000 || level == 0x4000) << level;
    EXPECT_EQ(GetTokenIntegrityLevel(nullptr), 0u);

    SetLastError(ERROR_FILE_NOT_FOUND);
    std::wstring err = GetLastErrorText();
    EXPECT_EQ(err.rfind(L"[0x2]", 0), 0u) << ToUtf8(err);
    EXPECT_NE(err.back(), L'.');
    EXPECT_NE(err.back(), L'\n');
}

TEST(SessionReal, ProcessLookupsByImageName)
{
    // Other copies of this test program may run at the same time: the first
    // match is any process with this image name.
    std::wstring self = ExtractFileName(ModuleFileName(nullptr));
    auto imageOf = [](DWORD pid) {
        UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        wchar_t buf[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        if (!h || !QueryFullProcessImageNameW(h.get(), 0, buf, &size)) return std::wstring();
        return ExtractFileName(buf);
    };
    DWORD any = FindProcessIdByName(self, L"");
    EXPECT_NE(any, 0u);
    EXPECT_TRUE(SameText(imageOf(any), self));
    DWORD mine = FindProcessIdByName(ToUpper(self), GetCurrentUserName());
    EXPECT_NE(mine, 0u);
    EXPECT_TRUE(SameText(imageOf(mine), self));
    EXPECT_EQ(FindProcessIdByName(self, L"nobody-of-that-name"), 0u);
    EXPECT_EQ(FindProcessIdByName(L"no-such-image.exe", L""), 0u);
    UniqueHandle token(GetTokenByName(self, L""));
    EXPECT_TRUE(token);
    EXPECT_NE(GetTokenIntegrityLevel(token.get()), 0u);
    EXPECT_EQ(GetTokenByName(L"no-such-image.exe", L""), nullptr);
}

}  // namespace
}  // namespace pelmo
