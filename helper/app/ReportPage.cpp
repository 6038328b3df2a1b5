/*
 * Builds the archive's HTML summary page as one UTF-8 string, along with helpers that escape text,
 * turn member names into relative links and describe members by name or folder. ReportPageHtml
 * works through the run record and the page facts in a fixed order: header table, problems and
 * files left out, crash dumps and definitions, products, the security block, two top-ten process
 * tables, then the member list. Every machine text goes through a local E that masks secrets,
 * escapes for HTML and converts to UTF-8. The mask counts it gathers are added to the caller's
 * total at the end. SecurityBlock is a separate pass over the main report's lines, and its result
 * fits PageFacts::security.
 */
#include "app/ReportPage.h"

#include <algorithm>
#include <map>

namespace pelmo {

namespace {

// Inline stylesheet for the page head. The n class right-aligns number cells, bad and ok colour
// failure and success text, and the print rules keep links black and headings with what follows
// them.
const char kStyle[] =
    "body{font:13px/1.45 'Segoe UI',Tahoma,Arial,sans-serif;margin:1.5em;color:#222;max-width:70em}"
    "h1{font-size:1.5em;margin:0 0 .5em}h2{font-size:1.15em;border-bottom:1px solid #bbb;margin:1.6em 0 .5em}"
    "table{border-collapse:collapse;margin:.3em 0}th,td{border:1px solid #ccc;padding:2px 7px;text-align:left;"
    "vertical-align:top}th{background:#f2f2f2}td.n{text-align:right}.bad{color:#a40000;font-weight:bold}"
    ".ok{color:#1a6b1a}pre{background:#f6f6f6;padding:.5em;white-space:pre-wrap}ul{margin:.3em 0}"
    "@media print{a{color:#000;text-decoration:none}h2{page-break-after:avoid}}";

// Escapes and converts without masking. It is used by SizeCell, whose text is built only from a
// number. Inside ReportPageHtml, a masking lambda of the same name hides this one.
std::string E(const std::wstring& s) { return ToUtf8(HtmlEscape(s)); }

// A header row: its label, then its value.
std::string HeadRow(const char* label, const std::string& value)
{
    // The label is inserted raw and the value must already be escaped or be deliberate markup,
    // such as the Elevated span.
    return std::string("<tr><th>") + label + "</th><td>" + value + "</td></tr>\n";
}

// Cells are inserted as they are, so callers pass escaped text or deliberate markup. Pass tag "th"
// for heading rows. An empty list yields "<tr></tr>".
std::string Row(std::initializer_list<std::string> cells, const char* tag = "td")
{
    std::string out = "<tr>";
    for (const std::string& c : cells) out += std::string("<") + tag + ">" + c + "</" + tag + ">";
    return out + "</tr>\n";
}

// A right-aligned size cell: 1536 bytes gives "1.50 KiB" through ByteCountText.
std::string SizeCell(uint64_t bytes) { return "<td class=\"n\">" + E(ByteCountText(bytes)) + "</td>"; }

}  // namespace

std::wstring HtmlEscape(std::wstring_view text)
{
    std::wstring out;
    // The output is never shorter than the input, so the input length is a lower bound for the
    // reservation.
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        case L'\'': out += L"&#39;"; break;
        // Bidirectional controls become a visible code. U+202E becomes "[U+202E]", and U+061C
        // becomes "[U+061C]", because %04X pads to four hex digits.
        case 0x061C:
        case 0x200E:
        case 0x200F:
        case 0x202A:
        case 0x202B:
        case 0x202C:
        case 0x202D:
        case 0x202E:
        case 0x2066:
        case 0x2067:
        case 0x2068:
        case 0x2069: out += Format(L"[U+%04X]", unsigned(c)); break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string MemberHref(const std::wstring& member)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Encoding works on UTF-8 bytes, so one non-ASCII character becomes several escapes: "é"
    // (bytes C3 A9) gives "%C3%A9", and a space gives "%20". '/' is kept, so folders stay folders
    // in the relative link.
    for (unsigned char c : ToUtf8(member)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out.push_back(char(c));
        } else {
            out += '%';
            // c is unsigned char, so c >> 4 and c & 15 each lie in 0 to 15 and stay within kHex.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::wstring MemberDescription(const std::wstring& member)
{
    static const std::pair<const wchar_t*, const wchar_t*> kExact[] = {
        {L"index.html", L"this page"},
        {L"RunInfo.txt", L"the run record: steps, files left out, bounds, machine and rights"},
        {L"Signatures.txt", L"SHA-256 and signature of every autorun, service, driver, browser helper, running image and product file"},
        {L"Processes.txt", L"every process with parent, user, integrity, bitness, start time, image and command line"},
        {L"Pelmo_Debug_Info.txt", L"the main report: system, processes, services, autoruns, security, manifest"},
        {L"uninstall.txt", L"installed programs, as registry-export text"},
        {L"dnsGetinfo.txt", L"TCP/IP interface settings, as registry-export text"},
        {L"FilesInfo.txt", L"every installed product file with version, size and MD5"},
        {L"SystemInfo.txt", L"the output of systeminfo"},
        {L"task.txt", L"the scheduled tasks"},
    };
    // Exact names are tried first, through SameText, so "RunInfo.txt" never falls through to the
    // folder rules.
    for (const auto& [name, text] : kExact)
        if (SameText(member, name)) return text;
    // The version-file test matches anywhere after upper-casing. "GDX/Antivirus/Versions.dat" gets
    // this text before the GDX/ prefix rule is reached.
    if (ToUpper(member).find(L"/ANTIVIRUS/VERSIONS.") != std::wstring::npos)
        return L"the newest antivirus definition version file";
    static const std::pair<const wchar_t*, const wchar_t*> kFolders[] = {
        {L"AppPath/DumpFile/", L"a crash dump of the main product"},
        {L"AppPath/", L"from the main product's program folder"},
        {L"MLV9AppPath/", L"the main product's file set, program folder"},
        {L"MLV_AppData/", L"the main product's file set, the user's data"},
        {L"MLV_ProgramData/", L"the main product's file set, common data"},
        {L"MLVU/", L"the Ultimate edition's file set"},
        {L"GDX/", L"the anti-malware product's file set"},
        {L"AppData/", L"from the user's application data"},
        {L"ProgramData/", L"from the common application data"},
        {L"Minidump/", L"a Windows crash dump"},
        {L"OtherInfo/BDLogging/", L"the engine's logging folder"},
        {L"Program Files(x86)/", L"the updater's logs"},
        {L"MLVDownloader/", L"the downloader's logs"},
    };
    // Prefixes are tried in order and the first match wins, so "AppPath/DumpFile/" must stay
    // before "AppPath/". The name must be longer than the prefix, so a bare folder entry gets no
    // description.
    for (const auto& [folder, text] : kFolders)
        if (member.size() > wcslen(folder) && SameText(member.substr(0, wcslen(folder)), folder)) return text;
    // Unknown names give an empty description, which shows as an empty cell.
    return {};
}

LineList SecurityBlock(const LineList& mainReport)
{
    LineList out;
    // If the heading is absent, find returns end and the result is empty.
    auto start = std::find(mainReport.begin(), mainReport.end(), L"[AntiVirusProduct]");
    // Copies from the heading line itself up to, but not including, the separator line or the end
    // of the report.
    for (auto it = start; it != mainReport.end() && *it != kSeparatorLine; ++it) out.push_back(*it);
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string ReportPageHtml(const RunRecord& r, const PageFacts& f, MaskCounts* masked)
{
    // Every text from the machine passes here: masked, then escaped.
    MaskCounts counts;
    // Shadows the file-scope E so that every machine text is masked before it is escaped. counts
    // gathers what MaskSecrets hid across the whole page.
    auto E = [&counts](const std::wstring& s) { return ToUtf8(HtmlEscape(MaskSecrets(s, counts))); };
    const MachineFacts& m = r.machine;
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Pelmo Helper report: " +
                    E(f.machineName) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
    h += "<h1>Pelmo Helper report</h1>\n<table id=\"header\">\n";
    h += HeadRow("Machine", E(f.machineName));
    // For example, 10.0 build 19045 with no service pack on 64-bit Windows gives "10.0 build
    // 19045, 64-bit".
    h += HeadRow("Windows", E(Format(L"%lu.%lu build %lu", m.major, m.minor, m.build) +
                              (m.servicePack.empty() ? L"" : L", " + m.servicePack) +
                              (m.windows64 ? L", 64-bit" : L", 32-bit")));
    h += HeadRow("Report date", E(TimestampText(r.startLocal)) + " (" + E(UtcOffsetText(m.utcOffsetMinutes)) + ")");
    h += HeadRow("Tool version", E(r.toolVersion + L" (" + r.build + L")"));
    // elevated has three states: negative is unknown, zero is no, any other value is yes.
    h += HeadRow("Elevated", m.elevated < 0  ? "not known"
                             : m.elevated ? "<span class=\"ok\">yes</span>"
                                          : "<span class=\"bad\">no</span>");
    h += "</table>\n";

    // Problems first.
    h += "<h2 id=\"problems\">Problems</h2>\n";
    std::string problems;
    for (const StepOutcome& s : r.steps)
        if (!s.ok) problems += "<li class=\"bad\">Step " + E(s.name) + " failed: " + E(s.error) + "</li>\n";
    // The side task counts as a problem only when it was started; one never started is not
    // reported here.
    if (r.sideTaskStarted && !r.sideTask.ok)
        problems += "<li class=\"bad\">The system summary failed: " + E(r.sideTask.error) + "</li>\n";
    for (const BoundReached& b : r.bounds)
        problems += "<li>Bound reached: " + E(b.what) + " after " + E(DurationText(b.afterMs)) + "</li>\n";
    h += problems.empty() ? "<p class=\"ok\">Every step succeeded; no bound was reached.</p>\n"
                          : "<ul>\n" + problems + "</ul>\n";
    // Keying the std::map by the reason's integer lists the groups in ascending reason order.
    // Within each group, files keep their record order.
    std::map<int, std::vector<const LeftOutFile*>> byReason;
    for (const LeftOutFile& lf : r.leftOut) byReason[int(lf.reason)].push_back(&lf);
    if (byReason.empty()) {
        h += "<p>No file was left out.</p>\n";
    } else {
        h += "<h3>Files left out</h3>\n";
        for (const auto& [reason, files] : byReason) {
            h += "<p><b>" + E(LeftOutReasonText(LeftOutReason(reason))) + "</b> (" + std::to_string(files.size()) +
                 ")</p>\n<ul>\n";
            for (const LeftOutFile* lf : files)
                h += "<li>" + E(lf->path) + (lf->detail.empty() ? "" : " <i>" + E(lf->detail) + "</i>") + "</li>\n";
            h += "</ul>\n";
        }
    }
    h += "<h3>Crash dumps</h3>\n";
    if (f.dumps.empty()) {
        h += "<p>None.</p>\n";
    } else {
        h += "<table>\n" + Row({"Dump", "Size", "Date"}, "th");
        for (const PageFile& d : f.dumps)
            h += "<tr><td><a href=\"" + MemberHref(d.member) + "\">" + E(d.member) + "</a></td>" + SizeCell(d.size) +
                 "<td>" + E(d.date) + "</td></tr>\n";
        h += "</table>\n";
    }
    h += "<h3>Antivirus definitions</h3>\n";
    // Only the first definitions entry is shown; PageFacts keeps that list newest first.
    h += f.definitions.empty() ? std::string("<p>No definition version file.</p>\n")
                               : "<p>Newest version file: <a href=\"" + MemberHref(f.definitions[0].member) + "\">" +
                                     E(f.definitions[0].member) + "</a>, " + E(f.definitions[0].date) + "</p>\n";

    h += "<h2 id=\"products\">Pelmo products found</h2>\n";
    if (f.products.empty()) {
        h += "<p>None.</p>\n";
    } else {
        h += "<table>\n" + Row({"Product", "Version", "Install folder", "Edition", "Service"}, "th");
        for (const InstalledProduct& p : f.products)
            h += Row({E(p.name), E(p.version), E(p.folder), E(p.edition), E(p.service)});
        h += "</table>\n";
    }

    h += "<h2 id=\"security\">Security products and firewall</h2>\n<pre>";
    for (const std::wstring& line : f.security) h += E(line) + "\n";
    h += "</pre>\n";

    h += "<h2 id=\"processes\">Processes</h2>\n";
    // Each call sorts its own copy of the process list in descending key order and keeps the first
    // ten. stable_sort leaves ties in list order. The title doubles as the figure column's
    // heading.
    auto table = [&](const char* title, auto key, auto figure) {
        std::vector<PageProcess> p = f.processes;
        std::stable_sort(p.begin(), p.end(), [&](const PageProcess& a, const PageProcess& b) { return key(a) > key(b); });
        if (p.size() > 10) p.resize(10);
        h += std::string("<h3>") + title + "</h3>\n<table>\n" + Row({"Process", "PID", title}, "th");
        for (const PageProcess& x : p)
            h += "<tr><td>" + E(x.name) + "</td><td class=\"n\">" + std::to_string(x.pid) + "</td><td class=\"n\">" +
                 figure(x) + "</td></tr>\n";
        h += "</table>\n";
    };
    // For example, processes at 30, 50 and 30 percent list as 50 first, then the two 30s in their
    // original order.
    table("CPU", [](const PageProcess& p) { return p.cpuPercent; },
          [](const PageProcess& p) { return std::to_string(p.cpuPercent) + " %"; });
    table("Memory", [](const PageProcess& p) { return p.memMB; },
          [](const PageProcess& p) { return std::to_string(p.memMB) + " MB"; });

    h += "<h2 id=\"members\">What the archive holds</h2>\n<table>\n" + Row({"Member", "Size", "What"}, "th");
    for (const auto& [name, size] : f.members)
        h += "<tr><td><a href=\"" + MemberHref(name) + "\">" + E(name) + "</a></td>" + SizeCell(size) + "<td>" +
             E(MemberDescription(name)) + "</td></tr>\n";
    // The page itself and the run record get rows with an empty size cell, linked by name and
    // described through MemberDescription.
    h += Row({"<a href=\"index.html\">index.html</a>", "", E(MemberDescription(L"index.html"))});
    h += Row({"<a href=\"RunInfo.txt\">RunInfo.txt</a>", "", E(MemberDescription(L"RunInfo.txt"))});
    h += "</table>\n</body>\n</html>\n";
    // masked is optional; the counts are added only when the caller passes one.
    if (masked) *masked += counts;
    return h;
}

}  // namespace pelmo
