/*
 * Shared machinery for the member parsers: a ParseContext appends one member's rows to the
 * archive's row vector, holding only the rows it added itself to the bound, and counts the lines
 * it could not read; Finish then sums them up in at most one parse_warnings row. The free
 * functions turn trimmed text into typed values and report failure as nullopt or a null Value
 * instead of throwing, so a parser can set a column straight from them. ParseDateTime brings
 * several regional date orders to one sortable text plus a day number from DaysFromCivil.
 */
#include "parse/Fields.h"

#include <charconv>
#include <cstdio>

namespace desk {

Row& ParseContext::Add(const char* table)
{
    // The bound counts only rows added through this context: first_ is the vector's size at
    // construction. With first_ = 40 and maxRows_ = 100, the call that would make the 141st row
    // throws.
    if (rows_.size() - first_ >= maxRows_) throw RowBoundReached{};
    rows_.emplace_back(TableNamed(table));
    return rows_.back();
}

void ParseContext::Skip(std::string_view line)
{
    // The post-increment makes only the very first skipped line the example, cut by CutUtf8 to
    // 200.
    if (skipped_++ == 0) example_ = std::string(CutUtf8(line, 200));
}

void ParseContext::Fact(const std::string& source, std::string_view name, std::string_view value)
{
    // Goes through Add, so a fact can also throw RowBoundReached.
    Add("facts").Set("source", source).Set("name", std::string(Trim(name))).Set("value", std::string(Trim(value)));
}

void ParseContext::Finish(const DecodedText& text)
{
    // Broken characters weigh 1 however many there are; each cut line weighs 1. Three skipped
    // lines, five bad units and two cut lines give a count of 6.
    const int64_t broken = int64_t(text.badUnits ? 1 : 0) + int64_t(text.cutLines);
    if (skipped_ + broken == 0) return;
    std::string example = example_;
    // Without a skipped line, cut lines are named in preference to broken characters.
    if (example.empty())
        example = text.cutLines ? "a line longer than " + std::to_string(kMaxLineBytes) + " bytes"
                                : std::to_string(text.badUnits) + " broken characters";
    // Past the bound of rows as well: the warning is what says the member was odd.
    rows_.emplace_back(TableNamed("parse_warnings")).Set("member", member_).Set("count", skipped_ + broken).Set("example", example);
}

std::optional<int64_t> ToInt(std::string_view s)
{
    s = Trim(s);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A sign, blank or trailing text fails: "12a" and "" both give nullopt.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<int64_t> HexToInt(std::string_view s)
{
    s = Trim(s);
    // "0x1F" and "1f" both give 31.
    if (StartsWithNoCase(s, "0x")) s.remove_prefix(2);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<double> ToReal(std::string_view s)
{
    std::string t(Trim(s));
    // "45,90" reads as 45.9, but "1,234.5" becomes "1.234.5", where strtod stops early and nullopt
    // results.
    for (char& c : t)
        if (c == ',') c = '.';
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return std::nullopt;
    return v;
}

Value TextOrNull(std::string_view s)
{
    s = Trim(s);
    // Blank or whitespace-only text is stored as NULL, not as an empty string.
    if (s.empty()) return std::monostate{};
    return std::string(s);
}

Value IntOrNull(std::optional<int64_t> v)
{
    if (!v) return std::monostate{};
    return *v;
}

Value VersionKey(std::string_view version)
{
    version = Trim(version);
    if (version.empty()) return {};
    std::string out;
    size_t parts = 0;
    for (std::string_view part : Split(version, '.')) {
        auto n = ToInt(part);
        // Each part must be 0 to 99999 and there may be no more than four; an empty part ("9..1")
        // fails in ToInt.
        if (!n || *n < 0 || *n > 99999 || ++parts > 4) return {};
        char buf[8];
        std::snprintf(buf, sizeof buf, "%05d", int(*n));
        if (!out.empty()) out += '.';
        out += buf;
    }
    // Short versions are padded, so "9.0.10" becomes "00009.00000.00010.00000" and sorts with
    // four-part ones.
    for (; parts < 4; ++parts) out += ".00000";
    return out;
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Counts years from March so the leap day is last. Tracing 1970-01-01: y becomes 1969, era 4,
    // yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

std::optional<DateTime> ParseDateTime(std::string_view s, bool* ambiguous)
{
    if (ambiguous) *ambiguous = false;
    s = Trim(s);
    int a = 0, b = 0, c = 0, hh = 0, mm = 0, ss = 0;
    char s1 = 0, s2 = 0;
    std::string buf(s.substr(0, 40));
    // Only the first 40 characters are scanned. n counts the fields filled: 5 for a date alone, 7
    // with hours and minutes, 8 with seconds. A date followed by "T10:00" stops at 5 because %d
    // cannot read the T.
    int n = std::sscanf(buf.c_str(), "%d%c%d%c%d %d:%d:%d", &a, &s1, &b, &s2, &c, &hh, &mm, &ss);
    // Both separators must match, so "2024-05/04" is refused.
    if (n < 5 || s1 != s2) return std::nullopt;
    int y, mo, d;
    if ((s1 == '-' || s1 == '/' || s1 == '.') && a > 999) {
        // Year first: ISO, and the regional short dates of East Asia (2024/05/04).
        y = a, mo = b, d = c;
    } else if (s1 == '.' && c > 999) {
        y = c, mo = b, d = a;  // dotted dates always put the day first
    } else if ((s1 == '/' || s1 == '-') && c > 999) {
        // Month first (en-US) or day first (en-GB, fr-FR, nl-NL): only a number
        // above 12 tells which. Where both could be a month, the day is not known.
        y = c;
        if (a > 12 && b <= 12) {
            d = a, mo = b;
        } else if (b > 12 && a <= 12) {
            mo = a, d = b;
        } else if (a == b) {
            mo = a, d = b;
        } else {
            // "05/04/2024" sets ambiguous; "13/04/2024" reads as 13 April and "04/13/2024" as 13
            // April too.
            if (ambiguous && a >= 1 && b >= 1 && a <= 12 && b <= 12) *ambiguous = true;
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // Months outside 1 to 12, days outside 1 to 31 and years outside 1980 to 2200 are refused.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1980 || y > 2200) return std::nullopt;
    if (n < 7) hh = mm = 0;
    if (n < 8) ss = 0;
    // A 12-hour clock: "2:15:01 AM", "4:14:48 PM".
    if (s.find(" PM") != std::string_view::npos && hh < 12) hh += 12;
    // The markers are sought in all of s, not only the scanned prefix: "12:30 PM" stays 12 and
    // "12:30 AM" becomes 0.
    if (s.find(" AM") != std::string_view::npos && hh == 12) hh = 0;
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, hh, mm, ss);
    return DateTime{out, DaysFromCivil(y, unsigned(mo), unsigned(d))};
}

}  // namespace desk
