// "index.html": the one page support opens first. UTF-8, inline CSS, no
// script and no reference outside the archive, readable in any browser and
// printable. Every text that comes from the machine is escaped: a machine is
// hostile input. The formatting is pure and raises nothing but what the
// allocator does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/RunRecord.h"
#include "platform/SecretMask.h"
#include "products/ProductLocations.h"

namespace pelmo {

struct PageProcess {
    std::wstring name;
    DWORD pid = 0;
    int cpuPercent = 0;
    DWORD memMB = 0;
};
struct PageFile {
    std::wstring member;  // archive member name, '/' separated
    uint64_t size = 0;
    std::wstring date;    // "yyyy-mm-dd hh:nn:ss", local
};
struct PageFacts {
    std::wstring machineName;
    std::vector<InstalledProduct> products;
    LineList security;           // the main report's security block
    std::vector<PageProcess> processes;
    std::vector<PageFile> dumps;
    std::vector<PageFile> definitions;  // antivirus version files, newest first
    std::vector<std::pair<std::wstring, uint64_t>> members;
};

// & < > " ' as entities; the bidirectional controls (U+202A to U+202E,
// U+2066 to U+2069, and the marks U+200E, U+200F, U+061C) as visible
// "[U+202E]", so that no name can turn its own text around.
std::wstring HtmlEscape(std::wstring_view text);
// A member name as a relative link: UTF-8, percent-encoded but for '/' and
// the unreserved characters.
std::string MemberHref(const std::wstring& member);
// One line on what a member holds, by its name or folder; empty when unknown.
std::wstring MemberDescription(const std::wstring& member);
// The lines of the main report's Security Center and firewall block.
LineList SecurityBlock(const LineList& mainReport);

// The page. Credentials in the machine's texts are masked, and `masked`,
// when given, grows by what was masked.
std::string ReportPageHtml(const RunRecord& record, const PageFacts& facts, MaskCounts* masked = nullptr);

}  // namespace pelmo
