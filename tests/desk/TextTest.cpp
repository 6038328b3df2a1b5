/*
 * Tests how raw report bytes become UTF-8 lines and how report dates are read. DecodeLines takes
 * bytes and an encoding (or Detect) and returns lines without their CR/LF ends, counting replaced
 * bad units and cut over-long lines. ParseDateTime turns several date layouts into an ISO text
 * plus a day number, and refuses day/month orders it cannot tell apart.
 */
#include <gtest/gtest.h>

#include "parse/Fields.h"
#include "parse/Text.h"

using namespace desk;

namespace {

// Builds little-endian UTF-16 bytes, low byte first, with an FF FE byte order mark unless bom is
// false; u"a" gives FF FE 61 00.
std::string U16(const std::u16string& s, bool bom = true)
{
    std::string out = bom ? "\xFF\xFE" : "";
    for (char16_t c : s) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}

}  // namespace

TEST(Text, DecodesEveryEncodingTheArchiveHolds)
{
    struct Case {
        const char* what;
        std::string bytes;
        Encoding enc;
        std::vector<std::string> lines;
        size_t bad;
    };
    // bad counts replaced units: an unpaired surrogate becomes U+FFFD and counts 1, and a trailing
    // odd byte counts 1 and adds no line.
    const Case cases[] = {
        {"UTF-16 with a BOM", U16(u"a\tb\r\nc\r\n"), Encoding::Detect, {"a\tb", "c"}, 0},
        {"UTF-16 without a BOM", U16(u"Version:9\r\nDate:x\r\n", false), Encoding::Detect, {"Version:9", "Date:x"}, 0},
        {"an empty UTF-16 file", "\xFF\xFE", Encoding::Detect, {}, 0},
        {"non-ASCII UTF-16", U16(u"\u65e5\u5fd7.log\r\n"), Encoding::Detect, {"\xE6\x97\xA5\xE5\xBF\x97.log"}, 0},
        {"a surrogate pair", U16(u"\xD83D\xDE00\r\n"), Encoding::Detect, {"\xF0\x9F\x98\x80"}, 0},
        {"an unpaired high surrogate", U16(u"a\xD800z\r\n"), Encoding::Detect, {"a\xEF\xBF\xBDz"}, 1},
        {"an unpaired low surrogate", U16(u"\xDC00\r\n"), Encoding::Detect, {"\xEF\xBF\xBD"}, 1},
        {"an odd length", U16(u"ab\r\n") + "x", Encoding::Detect, {"ab"}, 1},
        {"ANSI Windows-1252", "T\xE2" "che \x80\r\n", Encoding::Ansi, {"T\xC3\xA2" "che \xE2\x82\xAC"}, 0},
        {"ANSI detected", "TaskName: x\r\nStatus: Ready\r\n", Encoding::Detect, {"TaskName: x", "Status: Ready"}, 0},
        {"LF only and no last line end", "a\nb", Encoding::Ansi, {"a", "b"}, 0},
        {"a lone CR", "a\rb\r\n", Encoding::Ansi, {"a", "b"}, 0},
    };
    for (const Case& c : cases) {
        const DecodedText t = DecodeLines(c.bytes, c.enc);
        EXPECT_EQ(t.lines, c.lines) << c.what;
        EXPECT_EQ(t.badUnits, c.bad) << c.what;
    }
}

TEST(Text, CutsAnEndlessLineAtTheBound)
{
    // The over-long line keeps only its first kMaxLineBytes bytes and its rest adds no lines, so
    // "next" is still the second line and cutLines is 1.
    const std::string bytes = std::string(kMaxLineBytes * 3, 'x') + "\r\nnext\r\n";
    const DecodedText t = DecodeLines(bytes, Encoding::Ansi);
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[0].size(), kMaxLineBytes);
    EXPECT_EQ(t.lines[1], "next");
    EXPECT_EQ(t.cutLines, 1u);
}

TEST(Fields, ReadsTheDatesTheReportsWrite)
{
    struct Case {
        const char* text;
        const char* iso;
        // Days since 1970-01-01: 1980-01-01 is 3650 plus the leap days of 1972 and 1976, 3652.
        int64_t day;
    };
    const Case cases[] = {
        {"12/13/2026 2:15:01 AM", "2026-12-13 02:15:01", 20800},
        {"12/13/2026 2:15:01 PM", "2026-12-13 14:15:01", 20800},
        {"12/13/2026 12:05:00 AM", "2026-12-13 00:05:00", 20800},
        {"2026-12-13 02:15:00 local, 2026-12-13 02:15:00 UTC", "2026-12-13 02:15:00", 20800},
        {"13.12.2026 17:40:00", "2026-12-13 17:40:00", 20800},
        {"1980-01-01", "1980-01-01 00:00:00", 3652},
        // Regional short dates: a number above 12 tells the day from the month.
        {"13/12/2026 17:40:00", "2026-12-13 17:40:00", 20800},
        {"13-12-2026 17:40:00", "2026-12-13 17:40:00", 20800},
        {"2026/12/13 17:40:00", "2026-12-13 17:40:00", 20800},
        {"05/05/2024", "2024-05-05 00:00:00", 19848},
    };
    for (const Case& c : cases) {
        auto dt = ParseDateTime(c.text);
        ASSERT_TRUE(dt.has_value()) << c.text;
        EXPECT_EQ(dt->text, c.iso) << c.text;
        EXPECT_EQ(dt->day, c.day) << c.text;
    }
    for (const char* bad : {"", "yesterday", "13/13/2026 1:00:00", "99-99-99", "12/13/26 1:00"})
        EXPECT_FALSE(ParseDateTime(bad).has_value()) << bad;
    // A UK machine's 5 April and a US machine's 4 May read the same: never guessed.
    for (const char* ambiguous : {"05/04/2024 10:00:00", "05-04-2024", "1/2/2026 3:00:00 PM"}) {
        // The flag is set only for ambiguous dates, where both leading numbers are 12 or below.
        // The last check starts it true to show that text which is no date at all sets it back to
        // false.
        bool flag = false;
        EXPECT_FALSE(ParseDateTime(ambiguous, &flag).has_value()) << ambiguous;
        EXPECT_TRUE(flag) << ambiguous;
    }
    bool flag = true;
    EXPECT_FALSE(ParseDateTime("yesterday", &flag).has_value());
    EXPECT_FALSE(flag);
}
