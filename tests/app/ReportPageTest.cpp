/*
 * Tests the report page's text handling. HtmlEscape, MemberHref, MemberDescription and
 * SecurityBlock are checked against fixed cases. ReportPageHtml is then given a run record and
 * page facts in which every value from the machine carries the same markup string. The page passes
 * only if no tag from those values survives unescaped, nothing points outside the archive, the
 * problems heading comes before the products heading and the page declares UTF-8.
 */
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
    // The last case shows escaping is applied again to text that is already escaped: an existing
    // entity has its ampersand escaped once more.
    for (const auto& c : {Escape{L"plain", L"plain"}, Escape{L"<script>alert(1)</script>", L"&lt;script&gt;alert(1)&lt;/script&gt;"},
                          Escape{L"\"><img src=x onerror=alert(1)>", L"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
                          Escape{L"a & b 'c'", L"a &amp; b &#39;c&#39;"}, Escape{L"&amp;", L"&amp;amp;"}})
        EXPECT_EQ(HtmlEscape(c.text), c.html) << ToUtf8(c.text);
    struct Link {
        const wchar_t* member;
        const char* href;
    };
    // Spaces, parentheses, quotes, angle brackets, # and ? are percent-encoded and non-ASCII text
    // becomes its UTF-8 bytes, while slashes stay as path separators.
    for (const auto& c : {Link{L"AppPath/x.log", "AppPath/x.log"}, Link{L"Program Files(x86)/a b.log", "Program%20Files%28x86%29/a%20b.log"},
                          Link{L"AppPath/\u00e9t\u00e9.log", "AppPath/%C3%A9t%C3%A9.log"}, Link{L"a\"><b>#?.txt", "a%22%3E%3Cb%3E%23%3F.txt"}})
        EXPECT_EQ(MemberHref(c.member), c.href) << ToUtf8(c.member);
    EXPECT_EQ(MemberDescription(L"RunInfo.txt"), L"the run record: steps, files left out, bounds, machine and rights");
    EXPECT_EQ(MemberDescription(L"AppPath/DumpFile/a.dmp"), L"a crash dump of the main product");
    EXPECT_EQ(MemberDescription(L"AppPath/readme.txt"), L"from the main product's program folder");
    EXPECT_EQ(MemberDescription(L"unknown.bin"), L"");
    // SecurityBlock keeps the lines between the first separator and the next one, drops the blank
    // line just before that separator and leaves "<b>" unescaped.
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
    // The search includes the closing bracket, because the escaped page still holds
    // onerror=alert(1) followed by &gt;.
    EXPECT_EQ(html.find("onerror=alert(1)>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);  // nothing outside the archive
    EXPECT_NE(html.find("<h2 id=\"problems\">"), std::string::npos);
    EXPECT_LT(html.find("id=\"problems\""), html.find("id=\"products\""));  // problems first
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
}

}  // namespace
}  // namespace pelmo
