#pragma once
// Turns a member's bytes into UTF-8 lines. Report members are UTF-16 LE with
// or without a byte-order mark, or ANSI (Windows-1252) text such as task.txt.
// Broken input never fails: an odd byte, an unpaired surrogate or an invalid
// byte becomes U+FFFD and is counted; a line longer than the bound is cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desk {

struct DecodedText {
    std::vector<std::string> lines;  // without their line ends
    size_t badUnits = 0;             // odd trailing byte, unpaired surrogates, invalid bytes
    size_t cutLines = 0;             // lines cut at the bound
    bool stopped = false;            // the text went on past the bound of lines or bytes
    size_t textBytes = 0;            // UTF-8 bytes of the lines kept
};

enum class Encoding { Detect, Utf16, Ansi };

constexpr size_t kMaxLineBytes = 64 * 1024;

// How much of one member's text is kept: past either bound the rest is left
// unread and DecodedText::stopped is set.
struct TextBounds {
    size_t maxLines = SIZE_MAX;
    size_t maxBytes = SIZE_MAX;
};

// ansiCodePage: the Windows code page of ANSI text (Encoding::Ansi, or Detect
// when the text is not UTF-16); 0 or 1252 reads Windows-1252. Other code pages
// (932, 936, 1251, ...) are read through iconv; one iconv does not know
// reads as 1252.
DecodedText DecodeLines(std::string_view bytes, Encoding enc = Encoding::Detect, unsigned ansiCodePage = 0,
                        TextBounds bounds = {});

// True when s is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);
// s with each byte that is not part of well-formed UTF-8, and each NUL, as U+FFFD.
std::string ValidUtf8(std::string_view s);
// The longest prefix of s of at most max bytes that ends at a character's end.
std::string_view CutUtf8(std::string_view s, size_t max);

// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// Helpers for parsers: trimmed text and splitting.
std::string_view Trim(std::string_view s);
std::vector<std::string_view> Split(std::string_view s, char sep);
bool StartsWith(std::string_view s, std::string_view prefix);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
std::string Lower(std::string_view s);

}  // namespace desk
