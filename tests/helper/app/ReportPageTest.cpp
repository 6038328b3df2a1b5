#include "app/ReportPage.h"

#include <gtest/gtest.h>

#include "platform/Text.h"

namespace pelmo {
namespace {

TEST(ReportPage, EscapingLinksAndDescriptions)
{
    struct Escape {
        const wchar_t* text;
        const wchar_t* html;
    };
    for (const auto& c : {Escape{L"plain", L"plain"}, Escape{L"<script>alert(1)</script>", L"&lt;script&gt;alert(1)&lt;/script&gt;"},
                          Escape{L"\"><img src=x onerror=alert(1)>", L"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
                          Escape{L"a & b 'c'", L"a &amp; b &#39;c&#39;"}, Escape{L"&amp;", L"&amp;amp;"}})
        EXPECT_EQ(HtmlEscape(c.text), c.html) << ToUtf8(c.text);
    struct Link {
        const wchar_t* member;
        const char* href;
    };
    for (const auto& c : {Link{L"AppPath/x.log", "AppPath/x.log"}, Link{L"Program Files(x86)/a b.log", "Program%20Files%28x86%29/a%20b.log"},
                          Link{L"AppPath/\u00e9t\u00e9.log", "AppPath/%C3%A9t%C3%A9.log"}, Link{L"a\"><b>#?.txt", "a%22%3E%3Cb%3E%23%3F.txt"}})
        EXPECT_EQ(MemberHref(c.member), c.href) << ToUtf8(c.member);
    EXPECT_EQ(MemberDescription(L"RunInfo.txt"), L"the run record: steps, files left out, bounds, machine and rights");
    EXPECT_EQ(MemberDescription(L"AppPath/DumpFile/a.dmp"), L"a crash dump of the main product");
    EXPECT_EQ(MemberDescription(L"AppPath/readme.txt"), L"from the main product's program folder");
    EXPECT_EQ(MemberDescription(L"unknown.bin"), L"");
    const LineList report = {L"x", kSeparatorLine, L"[AntiVirusProduct]", L"", L"Name:<b>", L"", L"[Windows FireWall]",
                             L"FireWallEnabled=True", L"", kSeparatorLine, L"manifest"};
    EXPECT_EQ(SecurityBlock(report), (LineList{L"[AntiVirusProduct]", L"", L"Name:<b>", L"", L"[Windows FireWall]",
                                               L"FireWallEnabled=True"}));
}

// Every text from the machine arrives as text: no element, no attribute,
// no script of its own, whatever the value holds.
TEST(ReportPage, HostileValuesStayText)
{
    const std::wstring hostile = L"\"><img src=x onerror=alert(1)><script>alert(2)</script>";
    RunRecord r;
    r.toolVersion = L"9.0.0.1";
    r.build = L"i686";
    r.steps = {{L"GetOSInfoEx", false, 5, hostile}};
    r.leftOut = {{L"C:\\" + hostile, LeftOutReason::Locked, L"error 32"}};
    PageFacts f;
    f.machineName = hostile;
    f.products = {{hostile, L"1.0", L"C:\\P\\", L"standard", L"MolvaneService9: running"}};
    f.security = {L"[AntiVirusProduct]", L"Name:" + hostile};
    f.processes = {{hostile, 42, 7, 100}};
    f.members = {{L"AppPath/" + hostile, 10}};
    const std::string html = ReportPageHtml(r, f);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("onerror=alert(1)>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);  // nothing outside the archive
    EXPECT_NE(html.find("<h2 id=\"problems\">"), std::string::npos);
    EXPECT_LT(html.find("id=\"problems\""), html.find("id=\"products\""));  // problems first
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
}

// A name with a bidirectional control cannot hide what it is: the control
// shows as its code, so "gpj.exe" reversed by U+202E reads as it is stored.
TEST(ReportPage, BidirectionalControlsShowAsCodes)
{
    struct Escape {
        const wchar_t* text;
        const wchar_t* html;
    };
    const Escape cases[] = {
        {L"invoice\u202Egpj.exe", L"invoice[U+202E]gpj.exe"},
        {L"\u202A\u202B\u202C\u202D", L"[U+202A][U+202B][U+202C][U+202D]"},
        {L"\u2066a\u2067b\u2068c\u2069", L"[U+2066]a[U+2067]b[U+2068]c[U+2069]"},
        {L"\u200E\u200F\u061C", L"[U+200E][U+200F][U+061C]"},
        {L"\u2065\u206A\u2029\u05D0", L"\u2065\u206A\u2029\u05D0"},  // neighbours and Hebrew text stay
    };
    for (const Escape& c : cases) EXPECT_EQ(HtmlEscape(c.text), c.html) << ToUtf8(c.text);

    PageFacts f;
    f.processes = {{L"invoice\u202Egpj.exe", 42, 7, 100}};
    const std::string html = ReportPageHtml(RunRecord{}, f);
    EXPECT_NE(html.find("invoice[U+202E]gpj.exe"), std::string::npos);
    EXPECT_EQ(html.find("\xE2\x80\xAE"), std::string::npos);  // U+202E in UTF-8
}

// Credentials in the machine's texts leave the page masked, counted by rule;
// the rest of each text stays.
TEST(ReportPage, CredentialsAreMaskedAndCounted)
{
    RunRecord r;
    r.steps = {{L"GetOSInfoEx", false, 5, L"tool.exe --password=hunter2 failed"}};
    r.leftOut = {{L"C:\\P\\a.log", LeftOutReason::Locked, L"held by sync.exe https://anna:hunter3@files.example/"}};
    PageFacts f;
    f.processes = {{L"agent.exe --token=hunter4", 42, 7, 100}};
    MaskCounts masked;
    const std::string html = ReportPageHtml(r, f, &masked);
    for (const char* secret : {"hunter2", "hunter3", "hunter4"}) EXPECT_EQ(html.find(secret), std::string::npos) << secret;
    EXPECT_NE(html.find("tool.exe --password=[redacted] failed"), std::string::npos);
    EXPECT_NE(html.find("held by sync.exe https://anna:[redacted]@files.example/"), std::string::npos);
    EXPECT_NE(html.find("agent.exe --token=[redacted]"), std::string::npos);
    EXPECT_EQ(masked.byRule[size_t(SecretRule::PasswordSwitch)], 1u);
    EXPECT_EQ(masked.byRule[size_t(SecretRule::UrlUserInfo)], 1u);
    // The process name is in both tables, CPU and memory.
    EXPECT_EQ(masked.byRule[size_t(SecretRule::TokenSwitch)], 2u);
    EXPECT_EQ(masked.Total(), 4u);
}

}  // namespace
}  // namespace pelmo
