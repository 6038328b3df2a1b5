/*
 * Tests the system-information block. FakeOs implements IOsInfoSource with fixed version, memory,
 * disk, user and screen values, which are fed to BuildOSInfoLines so that every produced line and
 * its number format can be compared exactly. OSDescription and OsTypeText are checked against
 * tables of inputs. FakeOs fields are public, so a test can change one result, such as the disk
 * call or the user names, and rebuild the block. The last test runs GetOSInfoEx on the real
 * machine and checks only the lines whose values it can get independently.
 */
#include "collectors/SystemInfo.h"

#include <gtest/gtest.h>

#include "platform/Session.h"

namespace pelmo {
namespace {

class FakeOs : public IOsInfoSource {
public:
    OsVersion version{true, 6, 1, 7601, 2, VER_NT_WORKSTATION, L"Service Pack 1"};
    OsMetrics metrics{false, false, false, false, true};
    bool computerOk = true;
    // Seven byte counts, shown as whole megabytes with the remainder dropped: 8589934591 gives
    // 8191 MB, 4294836224 gives 4095 MB and 1048575 gives 0 MB.
    MemoryStatus memory{8589934592ull, 8589934591ull, 4294836224ull, 4000000000ull, 0, 17179869184ull, 1048575};
    std::wstring systemDir = L"C:\\Windows\\system32";
    bool diskOk = true;
    // The block divides by 2^30 and keeps two decimals, so 500107862016 gives 465.76 GB and
    // 107374182400 gives 100.00 GB.
    int64_t total = 500107862016ll, freeBytes = 107374182400ll;
    std::wstring logUser = L"anna", procUser = L"anna";
    // Printed as four hex digits, so 0x2000 becomes 2000 and 0 becomes 0000.
    DWORD level = 0x2000;

    OsVersion Version() const override { return version; }
    OsMetrics Metrics() const override { return metrics; }
    std::wstring SystemLanguage() const override { return L"English"; }
    bool ComputerName(std::wstring& n) const override
    {
        n = L"DESKTOP-PELMO";
        return computerOk;
    }
    bool Wow64() const override { return true; }
    MemoryStatus Memory() const override { return memory; }
    std::wstring SystemDir() const override { return systemDir; }
    bool DiskSpace(const std::wstring& drive, int64_t& t, int64_t& f) const override
    {
        // Also checks that the drive passed in is the first two characters of systemDir rather
        // than the whole path.
        EXPECT_EQ(drive, L"C:");
        t = total;
        f = freeBytes;
        return diskOk;
    }
    std::wstring LoggedOnUser() const override { return logUser; }
    std::wstring ProcessUser() const override { return procUser; }
    // Returns the level only for the logged-on user's name, so the User Level line depends on
    // which name the block asks about.
    DWORD ShellIntegrityLevel(const std::wstring& user) const override { return user == logUser ? level : 0; }
    bool DpiAware() const override { return false; }
    int ScreenWidth() const override { return 1920; }
    int ScreenHeight() const override { return 1080; }
    int AppliedDpi() const override { return 96; }
    int LogPixelsY() const override { return 96; }
};

TEST(SystemInfoDescription, NamesBySystem)
{
    struct Case {
        OsVersion v;
        OsMetrics m;
        const wchar_t* name;
    };
    const BYTE ws = VER_NT_WORKSTATION, srv = 3;
    // Each row pairs version numbers and product type with the five metric flags. Versions 6.3 and
    // 10 both map to Windows NT New. The srv type turns 5.2 into 2003 and 6.x into 2008. NT 3.51
    // is named by its major number alone.
    const Case cases[] = {
        {{true, 6, 1, 7601, 2, ws, L"Service Pack 1"}, {false, false, false, false, true},
         L"Windows 7 x64 Service Pack 1"},
        {{true, 10, 0, 19045, 2, ws, L""}, {false, false, false, false, true}, L"Windows NT New x64"},
        {{true, 6, 3, 9600, 2, ws, L""}, {false, false, false, false, false}, L"Windows NT New"},
        {{true, 5, 1, 2600, 2, ws, L"Service Pack 3"}, {false, false, false, true, false},
         L"Windows XP Media Center Service Pack 3"},
        {{true, 6, 1, 7601, 2, ws, L""}, {false, false, false, true, false}, L"Windows 7"},
        {{true, 5, 2, 3790, 2, srv, L""}, {true, false, false, false, false}, L"Windows 2003 R2"},
        {{true, 5, 2, 3790, 2, ws, L""}, {false, false, false, false, true}, L"Windows XP x64"},
        {{true, 6, 0, 6002, 2, srv, L""}, {false, false, false, false, false}, L"Windows 2008"},
        {{true, 6, 1, 7601, 2, srv, L""}, {false, false, false, false, false}, L"Windows 2008 R2"},
        {{true, 6, 0, 6000, 2, ws, L""}, {false, true, true, false, false}, L"Windows Vista Tablet PC Starter"},
        {{true, 4, 0, 1381, 2, ws, L""}, {false, false, false, true, false}, L"Windows NT 4 Media Center"},
        {{true, 3, 51, 1057, 2, ws, L""}, {false, false, false, false, false}, L"Windows NT 3"},
        {{true, 5, 0, 2195, 2, ws, L""}, {false, false, false, false, false}, L"Windows 2000"},
    };
    // Streaming the expected name as UTF-8 shows which row failed.
    for (const auto& c : cases) EXPECT_EQ(OSDescription(c.v, c.m), c.name) << ToUtf8(c.name);
}

// The x86_64 build never runs under WOW64: on 64-bit Windows its report
// says 64bit all the same.
TEST(SystemInfoBlock, OsTypeOfBothBuilds)
{
    EXPECT_STREQ(OsTypeText(false, false), L"32bit");  // i686 on 32-bit Windows
    EXPECT_STREQ(OsTypeText(false, true), L"64bit");   // i686 under WOW64
    EXPECT_STREQ(OsTypeText(true, false), L"64bit");   // x86_64
}

TEST(SystemInfoBlock, LinesInOrderWithTheirFormats)
{
    FakeOs os;
    // The second argument is the decimal separator used in the GB lines.
    LineList b = BuildOSInfoLines(os, L'.');
    const LineList expected = {
        std::wstring(81, L'*'),
        L"OS Name:\tWindows 7 x64 Service Pack 1",
        L"OS Version:\t6.1.7601",
        L"SP Version:\tService Pack 1",
        L"system lan:\tEnglish",
        L"ComputerName:\tDESKTOP-PELMO",
        L"OS Type:\t64bit",
        L"Memory Size:\t8192 MB",
        L"Free Size:\t8191 MB",
        L"VMemory Size:\t4095 MB",
        L"VFree Size:\t3814 MB",
        L"VFreeExt Size:\t0 MB",
        L"PF Size:\t16384 MB",
        L"PF Free:\t0 MB",
        L"System Drive:\tC:",
        L"Total Space:\t465.76 GB",
        L"Free Space:\t100.00 GB",
        L"Cur Users:\tanna[anna]",
        L"User Level:\t2000",
        L"IsProcessDPIAware:\tFalse",
        L"SM_CXSCREEN:\t1920",
        L"SM_CYSCREEN:\t1080",
        L"System DPI:\t96",
        L"LOGPIXELSY:\t96",
        L"Screen param:\t1920*1080",
        L"",
    };
    EXPECT_EQ(b, expected);
    // Index 15 is Total Space, and a comma separator changes only the decimal mark.
    EXPECT_EQ(BuildOSInfoLines(os, L',')[15], L"Total Space:\t465,76 GB");
}

TEST(SystemInfoBlock, LinesLeftOutAndEmptyParts)
{
    FakeOs os;
    os.computerOk = false;
    os.diskOk = false;
    os.logUser = L"";
    os.procUser = L"";
    os.level = 0;
    os.version = OsVersion{};
    LineList b = BuildOSInfoLines(os, L'.');
    // Captures b by reference, so after b is rebuilt below, the same lambda searches the new
    // block.
    auto has = [&](const std::wstring& prefix) {
        return std::any_of(b.begin(), b.end(), [&](const std::wstring& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_FALSE(has(L"ComputerName:"));
    EXPECT_TRUE(has(L"System Drive:\tC:"));
    EXPECT_FALSE(has(L"Total Space:"));
    EXPECT_FALSE(has(L"Free Space:"));
    EXPECT_TRUE(has(L"Cur Users:\t[]"));
    EXPECT_TRUE(has(L"User Level:\t0000"));
    EXPECT_TRUE(has(L"OS Version:\t0.0.0"));
    EXPECT_TRUE(has(L"SP Version:\t"));
    EXPECT_EQ(b.back(), L"");
    os.systemDir = L"";
    b = BuildOSInfoLines(os, L'.');
    EXPECT_FALSE(has(L"System Drive:"));
    // A full block has 26 lines: the star rule, 24 labelled lines and a trailing empty line.
    // Dropping ComputerName and the three drive lines leaves 22.
    EXPECT_EQ(b.size(), 26u - 1u - 3u);  // no computer name, no drive lines
}

TEST(SystemInfoReal, BlockOfThisMachine)
{
    LineList list{L"before"};
    // GetOSInfoEx appends to the list, so the earlier entry stays first.
    GetOSInfoEx(list);
    ASSERT_GE(list.size(), 20u);
    EXPECT_EQ(list[0], L"before");
    EXPECT_EQ(list[1], std::wstring(81, L'*'));
    EXPECT_EQ(list[2].rfind(L"OS Name:\tWindows", 0), 0u) << ToUtf8(list[2]);
    EXPECT_EQ(list.back(), L"");
    BOOL wow = FALSE;
    ::IsWow64Process(GetCurrentProcess(), &wow);
    EXPECT_NE(std::find(list.begin(), list.end(), std::wstring(L"OS Type:\t") + (wow ? L"64bit" : L"32bit")),
              list.end());
    const std::wstring users = L"Cur Users:\t" + GetLoggedOnUserName() + L"[" +
                               GetProcessUserName(GetCurrentProcessId()) + L"]";
    EXPECT_NE(std::find(list.begin(), list.end(), users), list.end());
    auto line = std::find_if(list.begin(), list.end(), [](const std::wstring& l) { return l.rfind(L"Total Space:\t", 0) == 0; });
    ASSERT_NE(line, list.end());
    // On a real machine the GB line uses the user's own decimal separator.
    EXPECT_NE(line->find(UserDecimalSeparator()), std::wstring::npos);
}

}  // namespace
}  // namespace pelmo
