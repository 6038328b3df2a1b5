/*
 * Checks TFireWallMgr against a FakeFirewall that logs each call as a string, so every test
 * asserts both the value read and the exact order of calls. The version picks level and service,
 * the OS name picks the interface, and GetWSCInfoFrom turns results or errors into report lines.
 */
#include <gtest/gtest.h>

#include "tests/helper/fakes/FakeSecurity.h"

namespace pelmo {
namespace {

using namespace pelmo::fakes;


TEST(SecurityFirewall, LevelsAndServiceNames)
{
    struct Case {
        DWORD major, minor;
        int level;
        const wchar_t* service;
    };
    // Each row gives major, minor, level and service: 5.x gives level 0 with SharedAccess, 6.0 to
    // 6.2 give 1 to 3, and 10.0 stays at 3.
    const Case cases[] = {{5, 1, 0, L"SharedAccess"}, {5, 2, 0, L"SharedAccess"}, {6, 0, 1, L"MpsSvc"},
                          {6, 1, 2, L"MpsSvc"},       {6, 2, 3, L"MpsSvc"},       {10, 0, 3, L"MpsSvc"}};
    FakeFirewall fw;
    for (const auto& c : cases) {
        TFireWallMgr m(fw, L"", Version(c.major, c.minor));
        EXPECT_EQ(m.OsLevel(), c.level) << c.major << "." << c.minor;
        EXPECT_EQ(m.ServiceName(), c.service) << c.major << "." << c.minor;
    }
}

TEST(SecurityFirewall, WindowsSevenWithThePrivateProfileOffNeverReadsPublic)
{
    FakeFirewall fw;
    fw.policy2 = {{kFwProfile2Private, false}, {kFwProfile2Public, true}};
    TFireWallMgr m(fw, L"Windows 7", Version(6, 1));
    EXPECT_FALSE(m.OverallFirewallEnabled());
    // Overall needs both private and public, so with private off the public profile (4) is never
    // asked; each query starts with an ensure of the service.
    EXPECT_EQ(fw.calls, (std::vector<std::wstring>{L"ensure MpsSvc", L"policy2 2"}));

    fw.calls.clear();
    fw.policy2[kFwProfile2Private] = true;
    fw.policy2[kFwProfile2Public] = false;
    EXPECT_FALSE(m.OverallFirewallEnabled());
    // With private on, public is read too, and its false decides the result.
    EXPECT_EQ(fw.calls, (std::vector<std::wstring>{L"ensure MpsSvc", L"policy2 2", L"policy2 4"}));
}

TEST(SecurityFirewall, OlderInterfacesByLevelAndName)
{
    // Windows XP: both lines report the current profile; Vista is not one of
    // the names that take the newer interface.
    FakeFirewall xp;
    xp.current = false;
    {
        TFireWallMgr m(xp, L"Windows XP", Version(5, 1));
        EXPECT_FALSE(m.HomeFirewallEnabled());
        EXPECT_FALSE(m.PublicFirewallEnabled());
        EXPECT_FALSE(m.OverallFirewallEnabled());
    }
    // The manager is created only on the first query and released when m leaves the scope; all
    // three queries ask the current profile after their ensure.
    EXPECT_EQ(xp.calls, (std::vector<std::wstring>{L"ensure SharedAccess", L"create", L"current",
                                                   L"ensure SharedAccess", L"current", L"ensure SharedAccess",
                                                   L"current", L"release"}));

    FakeFirewall vista;
    vista.byType = {{kFwProfileStandard, true}, {kFwProfileCurrent, false}};
    vista.current = true;
    TFireWallMgr m(vista, L"Windows Vista", Version(6, 0));
    EXPECT_TRUE(m.HomeFirewallEnabled());
    EXPECT_FALSE(m.PublicFirewallEnabled());
    EXPECT_TRUE(m.OverallFirewallEnabled());
    // Vista reads home as type 1 and public as type 2, while overall asks the current profile; no
    // release is logged because m is still alive.
    EXPECT_EQ(vista.calls, (std::vector<std::wstring>{L"ensure MpsSvc", L"create", L"type 1", L"ensure MpsSvc",
                                                      L"type 2", L"ensure MpsSvc", L"current"}));
}

TEST(SecurityFirewall, ComErrorsReadFalseOtherErrorsDropTheLine)
{
    FakeFirewall noManager;
    noManager.managerFails = true;
    TFireWallMgr m(noManager, L"Windows XP", Version(5, 1));
    EXPECT_FALSE(m.HomeFirewallEnabled());
    // Without a manager it is asked for again next time.
    EXPECT_FALSE(m.PublicFirewallEnabled());
    // A failed create leaves no manager, so each query logs its own create.
    EXPECT_EQ(std::count(noManager.calls.begin(), noManager.calls.end(), L"create"), 2);

    FakeSecurityCenter wsc;
    wsc.connects = false;
    FakeFirewall com;
    com.comErrors = true;
    LineList list;
    // The security center does not connect, so the lambda supplies the manager; COM errors still
    // give the three lines, each False, at the end.
    GetWSCInfoFrom(list, wsc, [&] { return std::make_unique<TFireWallMgr>(com, L"Windows 10", Version(10, 0)); });
    EXPECT_EQ(Joined(LineList(list.end() - 3, list.end())),
              L"HomeNetFwEnabled=False\nPublicNetFwEnabled=False\nFireWallEnabled=False\n");

    FakeFirewall other;
    other.otherErrors = true;
    other.byType = {{kFwProfileStandard, true}, {kFwProfileCurrent, true}};
    LineList list2;
    GetWSCInfoFrom(list2, wsc,
                   [&] { return std::make_unique<TFireWallMgr>(other, L"Windows 10", Version(10, 0)); });
    // Other errors drop all three values, leaving the section heading last.
    EXPECT_EQ(list2.back(), L"[Windows FireWall]");
}


}  // namespace
}  // namespace pelmo
