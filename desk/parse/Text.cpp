/*
 * Turns a member's raw bytes into UTF-8 lines and offers small UTF-8 and string helpers for the
 * parsers. DecodeLines chooses one of three decoders: UTF-16 LE (from a byte-order mark, the
 * caller's choice or a guess), a Windows code page through iconv, or a built-in Windows-1252
 * table. Each decoder feeds code points one at a time into a LineSink. The sink splits lines,
 * shortens long ones and sets the stop flag once a bound would be passed, and every decoding loop
 * checks that flag so the rest of the input is left unread.
 */
#include "parse/Text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace desk {

namespace {

// Windows-1252 for the bytes 0x80 to 0x9F; the rest of the upper half is Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Example: "Hi" in UTF-16 LE is 48 00 69 00, so n is 2 and both odd bytes are zero; 2*2 > 2 gives
// true. Only the first 256 units are looked at.
bool LooksLikeUtf16(std::string_view b)
{
    // Text of this tool is mostly ASCII: in UTF-16 LE every second byte is zero.
    const size_t n = std::min<size_t>(b.size() / 2, 256);
    // Fewer than two bytes hold no full unit, so such text is never taken for UTF-16.
    if (n == 0) return false;
    size_t zeros = 0;
    for (size_t i = 0; i < n; ++i)
        if (b[2 * i + 1] == 0) ++zeros;
    // A strict majority is needed: exactly half the odd bytes being zero gives false.
    return zeros * 2 > n;
}

// Collects code points into the current line and moves finished lines into the shared DecodedText.
// Both the bounds and the stop state live in that DecodedText.
class LineSink {
public:
    LineSink(DecodedText& out, TextBounds bounds) : out_(out), bounds_(bounds) {}
    // Decoders poll this between code points so they stop reading once the sink has refused a
    // line.
    bool Full() const { return out_.stopped; }
    void Put(char32_t cp)
    {
        if (out_.stopped) return;
        if (cp == U'\n') {
            Flush();
            return;
        }
        // A CR only sets a flag. If an LF follows, that LF's Flush ends the line once, so CRLF
        // gives a single line end. Any other code point flushes first.
        if (cp == U'\r') {
            pendingCr_ = true;
            return;
        }
        if (pendingCr_) {
            // A lone CR ends a line as well.
            Flush();
        }
        // Once cut, the rest of the line up to its end is dropped. cutLines therefore counts each
        // long line once, however long it runs.
        if (cut_) return;
        if (cur_.size() >= kMaxLineBytes) {
            cut_ = true;
            ++out_.cutLines;
            return;
        }
        if (cp < 0x80) cur_ += char(cp);
        else AppendUtf8(cur_, cp);
    }
    // Keeps a last line that has no line end, or one ended by a trailing CR. "a\n" flushes on the
    // LF and adds no empty line here.
    void Finish()
    {
        if (!cur_.empty() || pendingCr_) Flush();
    }

private:
    void Flush()
    {
        // The line that would pass a bound is dropped rather than kept in part. For example, with
        // maxLines 2 the third Flush sets stopped and no further line is added.
        if (out_.lines.size() >= bounds_.maxLines || out_.textBytes + cur_.size() > bounds_.maxBytes) {
            out_.stopped = true;
            cur_.clear();
            cur_.shrink_to_fit();
            return;
        }
        out_.textBytes += cur_.size();
        // A copy of its own size: cur_ keeps its buffer for the next line, so a
        // line costs one allocation instead of one per doubling.
        out_.lines.emplace_back(cur_);
        cur_.clear();
        pendingCr_ = false;
        cut_ = false;
    }
    DecodedText& out_;
    TextBounds bounds_;
    std::string cur_;
    bool pendingCr_ = false;
    bool cut_ = false;
};

}  // namespace

// Example: U+20AC is below 0x10000, so it takes three bytes: 0xE0|2, 0x80|2 and 0x80|0x2C, giving
// E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

namespace {

// Owns one iconv descriptor that converts to UTF-32LE. It is closed only if iconv_open succeeded,
// and copying is deleted so it cannot be closed twice.
struct IconvHandle {
    iconv_t cd = iconv_t(-1);
    explicit IconvHandle(const std::string& from) : cd(iconv_open("UTF-32LE", from.c_str())) {}
    ~IconvHandle()
    {
        if (cd != iconv_t(-1)) iconv_close(cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
};

// ANSI text of a code page other than 1252, through iconv, a chunk at a time:
// a byte iconv cannot read becomes U+FFFD and is counted.
bool DecodeCodePage(std::string_view b, unsigned codePage, LineSink& sink, DecodedText& out)
{
    // The code page number becomes an iconv name, for example 932 gives "CP932".
    IconvHandle h("CP" + std::to_string(codePage));
    // Nothing has been sent to the sink yet, so a caller that gets false can still decode the same
    // bytes as Windows-1252.
    if (h.cd == iconv_t(-1)) return false;
    char* in = const_cast<char*>(b.data());
    size_t inLeft = b.size();
    char32_t buf[4096];
    auto emit = [&](size_t units) {
        for (size_t i = 0; i < units; ++i) {
            if (buf[i] == 0) ++out.badUnits;
            else sink.Put(buf[i]);
        }
    };
    // E2BIG only means buf filled up. The loop then continues from where iconv left in and inLeft.
    while (inLeft > 0 && !sink.Full()) {
        char* o = reinterpret_cast<char*>(buf);
        size_t oLeft = sizeof buf;
        const size_t r = iconv(h.cd, &in, &inLeft, &o, &oLeft);
        // Only the units iconv actually wrote are emitted. A decoded NUL is counted as bad and
        // dropped, as in the other decoders.
        emit((sizeof buf - oLeft) / sizeof(char32_t));
        if (r == size_t(-1) && errno != E2BIG) {
            // EILSEQ or EINVAL (a sequence cut at the end): one byte is lost.
            ++out.badUnits;
            sink.Put(0xFFFD);
            ++in;
            --inLeft;
            // Resets any shift state left from the skipped sequence before the next call.
            iconv(h.cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return true;
}

}  // namespace

// A byte-order mark takes priority over enc. Otherwise Encoding::Utf16 forces UTF-16, Detect
// guesses, and Ansi never reads UTF-16.
DecodedText DecodeLines(std::string_view b, Encoding enc, unsigned ansiCodePage, TextBounds bounds)
{
    DecodedText out;
    LineSink sink(out, bounds);
    bool utf16 = enc == Encoding::Utf16;
    // The mark is removed so it does not appear as the first character of the first line.
    if (b.size() >= 2 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xFE) {
        utf16 = true;
        b.remove_prefix(2);
    } else if (enc == Encoding::Detect) {
        utf16 = LooksLikeUtf16(b);
    }
    if (utf16) {
        // A trailing odd byte cannot form a unit; it is counted as bad and dropped.
        if (b.size() % 2) {
            ++out.badUnits;
            b.remove_suffix(1);
        }
        const size_t n = b.size() / 2;
        // Builds each unit low byte first, so the result does not depend on the host's byte order.
        auto unit = [&](size_t i) { return char16_t(uint8_t(b[2 * i]) | uint8_t(b[2 * i + 1]) << 8); };
        for (size_t i = 0; i < n && !sink.Full(); ++i) {
            const char16_t u = unit(i);
            // Only a high surrogate followed by a low one is joined. Example: D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and i skips the second unit.
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
                sink.Put(0x10000 + ((char32_t(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
                ++i;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                ++out.badUnits;
                sink.Put(0xFFFD);
            } else if (u == 0) {
                // A NUL unit is counted as bad and left out of the line instead of being replaced.
                ++out.badUnits;
            } else {
                sink.Put(u);
            }
        }
    } else if (ansiCodePage != 0 && ansiCodePage != 1252 && DecodeCodePage(b, ansiCodePage, sink, out)) {
    } else {
        // Reached for code page 0 or 1252, and also when iconv does not know the requested code
        // page.
        for (char c : b) {
            if (sink.Full()) break;
            const uint8_t u = uint8_t(c);
            if (u == 0) {
                ++out.badUnits;
                continue;
            }
            // Bytes below 0x80 stay as they are, 0x80 to 0x9F are read from kCp1252High (byte 0x85
            // uses index 5), and 0xA0 upward equal their Latin-1 code point.
            char32_t cp = u < 0x80 ? u : u < 0xA0 ? char32_t(kCp1252High[u - 0x80]) : char32_t(u);
            // The table's unassigned slots hold U+FFFD, so those bytes count as bad while still
            // showing up in the line.
            if (cp == 0xFFFD) ++out.badUnits;
            sink.Put(cp);
        }
    }
    // Runs even after a stop; it has no effect then, because Put is ignored once stopped is set.
    sink.Finish();
    return out;
}

// Only spaces and tabs are removed; CR, LF and other whitespace stay.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Always returns at least one piece. "" gives {""}, "a,,b" gives {"a", "", "b"}, and a trailing
// separator adds a final empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// substr clamps to the string's size, so a prefix longer than s simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size()) return false;
    // ASCII case folding, byte by byte. Casting to uint8_t keeps bytes above 0x7F from reaching
    // tolower as negative values.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(uint8_t(s[i])) != std::tolower(uint8_t(prefix[i]))) return false;
    return true;
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = char(std::tolower(uint8_t(c)));
    return out;
}

}  // namespace desk

namespace desk {

namespace {

// Bytes of the well-formed UTF-8 character at s[i], or 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i)
{
    const auto b = uint8_t(s[i]);
    size_t n = 0;
    char32_t cp = 0;
    if (b < 0x80) return b == 0 ? 0 : 1;
    // Lead bytes 0xC0 and 0xC1 and those above 0xF4 never start a valid sequence, so they fall to
    // the return of 0.
    if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto c = uint8_t(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogate values and anything above
    // U+10FFFF.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

}  // namespace

// A NUL byte is accepted here, while ValidUtf8 replaces it, so text can pass this check and still
// be changed by ValidUtf8.
bool IsValidUtf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8Length(s, i);
        if (n == 0 && s[i] != '\0') return false;
        i += n ? n : 1;
    }
    return true;
}

// Each invalid byte becomes its own U+FFFD, so a broken three-byte sequence can turn into up to
// three replacement characters.
std::string ValidUtf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8Length(s, i);
        if (n == 0) {
            AppendUtf8(out, 0xFFFD);
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view CutUtf8(std::string_view s, size_t max)
{
    if (s.size() <= max) return s;
    // Example: "aé" is 61 C3 A9. With max 2, s[2] is a continuation byte, so end steps back to 1
    // and only "a" is kept.
    size_t end = max;
    // Step back over continuation bytes to the start of the character cut in two.
    while (end > 0 && (uint8_t(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace desk
