/*
 * Checks how Security Center answers become report lines, using fakes of the query source and the
 * firewall. AppendProductGroup turns one product row into a blank line, a Name line and two state
 * lines. GetWSCInfoFrom asks for three product families in turn and writes each family's header
 * and its groups. It ends with a Windows FireWall block built from the TFireWallMgr made by the
 * factory it is given. A missing connection, a failing query or a broken row each shorten the
 * output only where they occur.
 */
#include <gtest/gtest.h>

#include "tests/helper/fakes/FakeSecurity.h"

namespace pelmo {
namespace {

using namespace pelmo::fakes;


TEST(SecurityProductState, DecodingTable)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* enabled;
        const wchar_t* upToDate;
    };
    // The state text is read as a decimal number and shown as eight uppercase hex digits, so
    // 397568 gives 00061100. Text that is not decimal, whether empty or hex, reads as zero and
    // prints Enabled=False and UptoDate=True.
    const Case cases[] = {
        {L"397568", L"Enabled=True(00061100)", L"UptoDate=True"},     // 0x61100
        {L"393232", L"Enabled=False(00060010)", L"UptoDate=False"},   // 0x60010
        {L"266240", L"Enabled=True(00041000)", L"UptoDate=True"},     // 0x41000
        {L"266256", L"Enabled=True(00041010)", L"UptoDate=False"},    // 0x41010
        {L"", L"Enabled=False(00000000)", L"UptoDate=True"},          // not a number
        {L"0x61100", L"Enabled=False(00000000)", L"UptoDate=True"},   // hex text is not decimal
        {L"4294967295", L"Enabled=True(FFFFFFFF)", L"UptoDate=False"},
    };
    for (const auto& c : cases) {
        LineList list;
        // true selects the newer row form, which carries a state number; false selects the older
        // form of two flags.
        AppendProductGroup(list, NewerRow(L"Defender", c.text), true);
        ASSERT_EQ(list.size(), 4u) << c.text;
        EXPECT_EQ(list[0], L"") << c.text;
        EXPECT_EQ(list[1], L"Name:Defender") << c.text;
        EXPECT_EQ(list[2], c.enabled) << c.text;
        EXPECT_EQ(list[3], c.upToDate) << c.text;
    }
}

TEST(SecurityProductState, OlderNamespaceFlags)
{
    LineList list;
    // The older form is a name followed by two flag properties, Enabled first and then UptoDate.
    AppendProductGroup(list, {{L"Old AV", {}}, {L"True", true}, {L"False", false}}, false);
    EXPECT_EQ(Joined(list), L"\nName:Old AV\nEnabled=True\nUptoDate=False\n");
    // A property that is no flag ends the block (the driver's guard keeps
    // what came before).
    LineList broken;
    // An empty property with no flag value throws Error instead of printing a line.
    EXPECT_THROW(AppendProductGroup(broken, {{L"X", {}}, {L"", {}}, {L"True", true}}, false), Error);
}

TEST(SecurityBlock, ThreeProductFamiliesAndTheFirewall)
{
    FakeSecurityCenter wsc;
    wsc.answers[L"SELECT * FROM AntiVirusProduct"] = {NewerRow(L"Pelmo Antivirus", L"397568"),
                                                      NewerRow(L"Windows Defender", L"393232")};
    wsc.answers[L"SELECT * FROM FirewallProduct"] = {NewerRow(L"Pelmo Firewall", L"266240")};
    FakeFirewall fw;
    // In both Windows 10 cases policy2's public profile is set, yet the expected
    // PublicNetFwEnabled is False.
    fw.byType = {{kFwProfileStandard, true}, {kFwProfileCurrent, false}};
    fw.policy2 = {{kFwProfile2Private, true}, {kFwProfile2Public, true}};
    LineList list;
    GetWSCInfoFrom(list, wsc, [&] { return std::make_unique<TFireWallMgr>(fw, L"Windows 10", Version(10, 0)); });
    EXPECT_EQ(Joined(list),
              L"[AntiVirusProduct]\n"
              L"\nName:Pelmo Antivirus\nEnabled=True(00061100)\nUptoDate=True\n"
              L"\nName:Windows Defender\nEnabled=False(00060010)\nUptoDate=False\n"
              L"\n[AntiSpywareProduct]\n"
              L"\n[FirewallProduct]\n"
              L"\nName:Pelmo Firewall\nEnabled=True(00041000)\nUptoDate=True\n"
              L"\n[Windows FireWall]\n"
              L"HomeNetFwEnabled=True\nPublicNetFwEnabled=False\nFireWallEnabled=True\n");
    // One query per product family; the firewall block asks nothing of wsc.
    EXPECT_EQ(wsc.asked.size(), 3u);
}

TEST(SecurityBlock, NoNamespaceOrFailingQueryGivesHeadersOnly)
{
    FakeFirewall fw;
    fw.byType = {{kFwProfileStandard, false}, {kFwProfileCurrent, false}};
    fw.policy2 = {{kFwProfile2Private, false}, {kFwProfile2Public, true}};
    auto make = [&] { return std::make_unique<TFireWallMgr>(fw, L"Windows 10", Version(10, 0)); };
    const std::wstring headers = L"[AntiVirusProduct]\n\n[AntiSpywareProduct]\n\n[FirewallProduct]\n"
                                 L"\n[Windows FireWall]\n"
                                 L"HomeNetFwEnabled=False\nPublicNetFwEnabled=False\nFireWallEnabled=False\n";

    FakeSecurityCenter none;
    // With no connection no query is asked, yet each family's header is still written.
    none.connects = false;
    LineList list;
    GetWSCInfoFrom(list, none, make);
    EXPECT_EQ(Joined(list), headers);
    EXPECT_TRUE(none.asked.empty());
    EXPECT_EQ(none.connectCalls, 3);  // every block tries again

    FakeSecurityCenter failing;
    failing.failing = {L"SELECT * FROM AntiVirusProduct", L"SELECT * FROM AntiSpywareProduct",
                       L"SELECT * FROM FirewallProduct"};
    // The answer to a failing query is never used.
    failing.answers[L"SELECT * FROM AntiVirusProduct"] = {NewerRow(L"never shown", L"1")};
    LineList list2;
    GetWSCInfoFrom(list2, failing, make);
    EXPECT_EQ(Joined(list2), headers);
}

TEST(SecurityBlock, ABrokenProductEndsOnlyItsOwnBlock)
{
    FakeSecurityCenter wsc;
    // Rows in the older flag form.
    wsc.newer = false;
    // Broken's Name line is kept and then its block ends: After is never shown, while the next
    // family is listed normally.
    wsc.answers[L"SELECT * FROM AntiVirusProduct"] = {{{L"Good", {}}, {L"True", true}, {L"True", true}},
                                                      {{L"Broken", {}}, {L"", {}}, {L"", {}}},
                                                      {{L"After", {}}, {L"True", true}, {L"True", true}}};
    wsc.answers[L"SELECT * FROM AntiSpywareProduct"] = {{{L"Spy", {}}, {L"False", false}, {L"True", true}}};
    FakeFirewall fw;
    fw.current = true;
    LineList list;
    // Windows XP (5.1) with fw.current set; all three firewall lines read True.
    GetWSCInfoFrom(list, wsc, [&] { return std::make_unique<TFireWallMgr>(fw, L"Windows XP", Version(5, 1)); });
    EXPECT_EQ(Joined(list),
              L"[AntiVirusProduct]\n\nName:Good\nEnabled=True\nUptoDate=True\n\nName:Broken\n"
              L"\n[AntiSpywareProduct]\n\nName:Spy\nEnabled=False\nUptoDate=True\n"
              L"\n[FirewallProduct]\n"
              L"\n[Windows FireWall]\nHomeNetFwEnabled=True\nPublicNetFwEnabled=True\nFireWallEnabled=True\n");
}

}  // namespace
}  // namespace pelmo
