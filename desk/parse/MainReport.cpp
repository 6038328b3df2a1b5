// Pelmo_Debug_Info.txt: the version and date lines, then blocks that each open
// with a row of asterisks: the OS summary, the process table, the services, the
// browser helper objects and autoruns, Security Center and the product file
// manifest.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "parse/Parsers.h"

namespace desk {

namespace {

// The source column of every fact this parser writes.
const std::string kSource = "Pelmo_Debug_Info.txt";

// The parser's state: Top until the first star line; AfterStar until the next non-empty line shows
// which block follows; ProcessTrailer after the first empty line inside the process table.
enum class Mode { Top, AfterStar, Os, Processes, ProcessTrailer, Services, Bho, Autoruns, Wsc, Manifest };

// At least 40 characters, all of them asterisks.
bool IsStarLine(std::string_view line) { return line.size() >= 40 && line.find_first_not_of('*') == std::string_view::npos; }

bool IsDigits(std::string_view s, bool hex = false)
{
    if (s.empty()) return false;
    // An optional leading minus, then at least one digit; with hex set, a to f are accepted too. A
    // lone "-" is false.
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (!(std::isdigit(uint8_t(s[i])) || (hex && std::isxdigit(uint8_t(s[i]))))) return false;
    return true;
}

void OsLine(std::string_view line, ParseContext& ctx)
{
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) {
        ctx.Skip(line);
        return;
    }
    std::string label(Trim(line.substr(0, tab)));
    if (!label.empty() && label.back() == ':') label.pop_back();
    const std::string_view value = Trim(line.substr(tab + 1));
    ctx.Fact(kSource, label, value);
    Row& a = ctx.Archive();
    auto mb = [&](std::string_view v) {
        // "8192 MB" gives 8192; anything that is not an integer gives NULL.
        if (v.size() > 3 && v.substr(v.size() - 3) == " MB") v.remove_suffix(3);
        return IntOrNull(ToInt(v));
    };
    auto gb = [&](std::string_view v) -> Value {
        // "465.76 GB" and "465,76 GB" both give 465.76 through ToReal.
        if (v.size() > 3 && v.substr(v.size() - 3) == " GB") v.remove_suffix(3);
        auto r = ToReal(v);
        return r ? Value(*r) : Value();
    };
    if (label == "OS Name") a.Set("windows_name", std::string(value));
    else if (label == "OS Version") {
        auto parts = Split(value, '.');
        if (std::holds_alternative<std::monostate>(a.Get("windows"))) a.Set("windows", std::string(value));
        // The run record, read first, states the version for itself.
        if (parts.size() == 3 && std::holds_alternative<std::monostate>(a.Get("windows_major"))) {
            a.Set("windows_major", IntOrNull(ToInt(parts[0])));
            a.Set("windows_build", IntOrNull(ToInt(parts[2])));
        }
    } else if (label == "ComputerName") a.Set("machine", std::string(value));
    else if (label == "OS Type") {
        // "64bit" when the 32-bit build runs under WOW64; the 64-bit build says
        // "32bit" on 64-bit Windows. The run record, read first, knows better.
        if (std::holds_alternative<std::monostate>(a.Get("bits")))
            a.Set("bits", int64_t(value == "64bit" ? 64 : 32));
    }
    else if (label == "Memory Size") a.Set("memory_mb", mb(value));
    else if (label == "Free Size") a.Set("memory_free_mb", mb(value));
    else if (label == "Total Space") a.Set("disk_total_gb", gb(value));
    else if (label == "Free Space") a.Set("disk_free_gb", gb(value));
}

struct ProcessLayout {
    // Which optional number columns the process table has, read from its "pid, " header line.
    bool session = false;
    bool gdi = false;
};

// "038 services.exe      1 0 0 128 ,11| -1|  20M, 12M| normal,45.90 s C:\windows\system32"
void ProcessRow(std::string_view line, const ProcessLayout& layout, ParseContext& ctx)
{
    const size_t bar = line.find('|');
    const size_t sp = line.find(' ');
    // The pid is the hex text before the first space and has to come before the first bar: "038"
    // is 56.
    if (bar == std::string_view::npos || sp == std::string_view::npos || sp > bar) {
        ctx.Skip(line);
        return;
    }
    auto pid = HexToInt(line.substr(0, sp));
    std::string_view left = line.substr(sp + 1, bar - sp - 1);
    const size_t comma = left.rfind(',');
    if (!pid || comma == std::string_view::npos) {
        ctx.Skip(line);
        return;
    }
    // Tokens are taken right to left, so the last one taken is the session when the layout has
    // one. With both flags set, "services.exe      1 0 0 128" yields 128, 0, 0, 1, leaving the
    // name "services.exe" and session 1; a name holding spaces survives because it is whatever is
    // left.
    std::vector<std::string_view> tokens;
    std::string_view rest = Trim(left.substr(0, comma));
    // Numbers from the right: handles, then user and gdi counts, then the session.
    const size_t numbers = 1 + (layout.gdi ? 2 : 0) + (layout.session ? 1 : 0);
    for (size_t i = 0; i < numbers; ++i) {
        const size_t b = rest.rfind(' ');
        if (b == std::string_view::npos) {
            ctx.Skip(line);
            return;
        }
        tokens.push_back(rest.substr(b + 1));
        rest = Trim(rest.substr(0, b));
    }
    const std::string_view name = rest;
    // After the first bar: " io| memM, vmemM| priority,runtime[,cpu%] folder"
    auto fields = Split(line.substr(bar + 1), '|');
    if (fields.size() < 3) {
        ctx.Skip(line);
        return;
    }
    std::string_view mem = Trim(Split(fields[1], ',')[0]);
    // "20M" becomes 20, stored as memory_kb 20480.
    if (!mem.empty() && mem.back() == 'M') mem.remove_suffix(1);
    std::string_view tail = Trim(fields[2]);
    // CPU is 0 unless a percentage follows a comma in the tail: "normal,45.90 s,3.5%" gives 3.5.
    Value cpu = 0.0;
    const size_t pct = tail.find('%');
    if (pct != std::string_view::npos) {
        const size_t c = tail.rfind(',', pct);
        if (c != std::string_view::npos)
            if (auto v = ToReal(tail.substr(c + 1, pct - c - 1))) cpu = *v;
    }
    // The row ends with the image's folder: "... normal,45.90 s C:\windows\system32".
    std::string image(name);
    const size_t drive = tail.find(":\\");
    // The character before ":\" must not be a blank, so it can serve as the drive letter; the
    // image becomes "C:\windows\system32\services.exe". Without a folder only the name is kept.
    if (drive != std::string_view::npos && drive > 0 && tail[drive - 1] != ' ')
        image = std::string(tail.substr(drive - 1)) + "\\" + image;
    Row& r = ctx.Add("processes");
    r.Set("pid", *pid).Set("image", image).Set("cpu_percent", cpu);
    if (auto m = ToInt(mem)) r.Set("memory_kb", *m * 1024);
    if (layout.session) r.Set("session", IntOrNull(ToInt(tokens.back())));
}

// "%-30s %X  %d  %d %d %s %s": display name, type, state, exit code, start type, image, "Ver:..." or nothing.
bool ServiceLine(std::string_view line, ParseContext& ctx)
{
    // The display name is padded and may hold spaces, so each space is tried in turn as its end;
    // the first position where type, state, exit code and start type all read as numbers, with
    // two, two, one and one blanks after them, wins.
    for (size_t p = line.find(' '); p != std::string_view::npos; p = line.find(' ', p + 1)) {
        std::string_view rest = line.substr(p + 1);
        const size_t a = rest.find("  ");
        if (a == std::string_view::npos || !IsDigits(rest.substr(0, a), true)) continue;
        std::string_view r2 = rest.substr(a + 2);
        const size_t b = r2.find("  ");
        if (b == std::string_view::npos || !IsDigits(r2.substr(0, b))) continue;
        std::string_view r3 = r2.substr(b + 2);
        const size_t c = r3.find(' ');
        if (c == std::string_view::npos || !IsDigits(r3.substr(0, c))) continue;
        std::string_view r4 = r3.substr(c + 1);
        const size_t d = r4.find(' ');
        if (d == std::string_view::npos || !IsDigits(r4.substr(0, d))) continue;
        std::string_view image = r4.substr(d + 1);
        Value version;
        // A trailing blank means the version field was empty; otherwise a " Ver:" suffix is split
        // off.
        if (!image.empty() && image.back() == ' ') {
            image.remove_suffix(1);
        } else {
            const size_t v = image.rfind(" Ver:");
            if (v != std::string_view::npos) {
                version = std::string(image.substr(v + 5));
                image = image.substr(0, v);
            }
        }
        Row& row = ctx.Add("services");
        row.Set("name", std::string(Trim(line.substr(0, p))));
        row.Set("service_type", IntOrNull(HexToInt(rest.substr(0, a))));
        row.Set("state", IntOrNull(ToInt(r2.substr(0, b))));
        row.Set("exit_code", IntOrNull(ToInt(r3.substr(0, c))));
        row.Set("start_type", IntOrNull(ToInt(r4.substr(0, d))));
        row.Set("image_path", TextOrNull(image)).Set("file_version", version);
        return true;
    }
    // No split point worked: the caller counts the line as skipped.
    return false;
}

// "relative\path   Ver:1.2.3.4   MD5:hex   DT:date"
bool ManifestLine(std::string_view line, ParseContext& ctx)
{
    const size_t v = line.find("   Ver:");
    // Each marker is sought after the one before it, so a path holding "   MD5:" before its "
    // Ver:" is not cut there.
    const size_t m = line.find("   MD5:", v == std::string_view::npos ? 0 : v);
    const size_t d = line.find("   DT:", m == std::string_view::npos ? 0 : m);
    if (v == std::string_view::npos || m == std::string_view::npos || d == std::string_view::npos) return false;
    Row& r = ctx.Add("product_files");
    r.Set("source", std::string("manifest")).Set("product", std::string("main product"));
    r.Set("path", std::string(line.substr(0, v)));
    r.Set("version", TextOrNull(line.substr(v + 7, m - v - 7)));
    r.Set("version_key", VersionKey(line.substr(v + 7, m - v - 7)));
    r.Set("md5", Lower(Trim(line.substr(m + 7, d - m - 7))));
    r.Set("modified", TextOrNull(line.substr(d + 6)));
    return true;
}

// "description, file": either may hold ", ". The file is a path as stored: a
// drive letter and a backslash, a share or device (two backslashes), an
// environment variable followed by a backslash (%ProgramFiles%), or a quoted
// path; the first ", " followed by one starts it. A line ending in ", " has
// no file. Without either, the last ", " splits.
size_t BhoSplit(std::string_view line)
{
    // "Helper, " gives a name with an empty path, which TextOrNull stores as NULL. "Foo, Inc.
    // helper, C:\x.dll" splits before "C:", not after "Foo".
    if (line.size() >= 2 && line.substr(line.size() - 2) == ", ") return line.size() - 2;
    for (size_t c = line.find(", "); c != std::string_view::npos; c = line.find(", ", c + 1)) {
        const std::string_view f = line.substr(c + 2);
        const bool drive = f.size() >= 3 && std::isalpha(uint8_t(f[0])) && f[1] == ':' && (f[2] == '\\' || f[2] == '/');
        if (drive || StartsWith(f, "\\\\") || (StartsWith(f, "%") && f.find("%\\", 1) != std::string_view::npos) ||
            StartsWith(f, "\""))
            return c;
    }
    // npos when the line has no ", ": the caller stores a name alone.
    return line.rfind(", ");
}

Value Flag(std::string_view v)
{
    // A prefix match: "True (default)" gives 1; anything else gives NULL.
    if (StartsWith(v, "True")) return int64_t(1);
    if (StartsWith(v, "False")) return int64_t(0);
    return {};
}

}  // namespace

// Section headers and star lines are checked before the mode, so they switch blocks from any
// state. A row that is filled in later is kept by its position, as the ParseContext requires.
void ParseMainReport(const DecodedText& text, ParseContext& ctx)
{
    Mode mode = Mode::Top;
    ProcessLayout layout;
    std::string autorunGroup, wscKind;
    size_t product = SIZE_MAX;
    for (const std::string& raw : text.lines) {
        const std::string_view line = raw;
        if (IsStarLine(line)) {
            mode = Mode::AfterStar;
            continue;
        }
        if (line == "===== BHOs =====") {
            mode = Mode::Bho;
            continue;
        }
        if (line == "===== Autoruns =====") {
            mode = Mode::Autoruns;
            autorunGroup.clear();
            continue;
        }
        if (line == "[AntiVirusProduct]" || line == "[AntiSpywareProduct]" || line == "[FirewallProduct]" ||
            line == "[Windows FireWall]") {
            mode = Mode::Wsc;
            wscKind = line == "[AntiVirusProduct]"     ? "antivirus"
                      : line == "[AntiSpywareProduct]" ? "antispyware"
                      : line == "[FirewallProduct]"    ? "firewall"
                                                       : "firewall profile";
            product = SIZE_MAX;
            continue;
        }
        // The line that reveals the block is then parsed in the new mode, except the "pid, "
        // header, which is used up.
        if (mode == Mode::AfterStar && !line.empty()) {
            if (StartsWith(line, "pid, ")) {
                layout.session = line.find(" sid ") != std::string_view::npos;
                layout.gdi = line.find("gdi,") != std::string_view::npos;
                mode = Mode::Processes;
                continue;
            }
            if (line.find('\t') != std::string_view::npos) mode = Mode::Os;
            else if (line.find("   MD5:") != std::string_view::npos) mode = Mode::Manifest;
            else mode = Mode::Services;
        }
        switch (mode) {
        case Mode::Top:
            if (StartsWith(line, "Version:")) {
                // Set only when empty: the run record, read first, is preferred.
                if (std::holds_alternative<std::monostate>(ctx.Archive().Get("tool_version")))
                    ctx.Archive().Set("tool_version", std::string(Trim(line.substr(8))));
            }
            else if (StartsWith(line, "Date:")) {
                // The machine's regional format: the run record's date, read first, is preferred.
                ctx.Fact(kSource, "Date", line.substr(5));
                if (std::holds_alternative<std::monostate>(ctx.Archive().Get("report_date"))) {
                    bool ambiguous = false;
                    if (auto dt = ParseDateTime(line.substr(5), &ambiguous))
                        ctx.Archive().Set("report_date", dt->text).Set("report_day", dt->day);
                    else
                        ctx.Skip(line);  // day and month cannot be told apart, or no date at all
                }
            } else if (!line.empty()) ctx.Skip(line);
            break;
        case Mode::Os:
            if (!line.empty()) OsLine(line, ctx);
            break;
        case Mode::Processes:
            // The first empty line ends the table; "label: value" lines after it become facts
            // until the next star line.
            if (line.empty()) mode = Mode::ProcessTrailer;
            else ProcessRow(line, layout, ctx);
            break;
        case Mode::ProcessTrailer:
            if (!line.empty()) {
                const size_t colon = line.find(':');
                if (colon == std::string_view::npos) ctx.Skip(line);
                else ctx.Fact(kSource, line.substr(0, colon), line.substr(colon + 1));
            }
            break;
        case Mode::Services:
            if (!line.empty() && !ServiceLine(line, ctx)) ctx.Skip(line);
            break;
        case Mode::Bho:
            // Every non-empty line becomes a row; none is skipped.
            if (!line.empty()) {
                const size_t c = BhoSplit(line);
                Row& r = ctx.Add("browser_helpers");
                if (c == std::string_view::npos) r.Set("name", TextOrNull(line));
                else r.Set("name", TextOrNull(line.substr(0, c))).Set("path", TextOrNull(line.substr(c + 2)));
            }
            break;
        case Mode::Autoruns:
            if (line.empty()) break;
            if (StartsWith(line, "----------") && line.size() > 20) {
                // Ten characters are cut from each end before trimming: "---------- Run
                // ----------" gives "Run".
                autorunGroup = std::string(Trim(std::string_view(line).substr(10, line.size() - 20)));
                break;
            }
            {
                Row& r = ctx.Add("autoruns");
                r.Set("location", autorunGroup.empty() ? Value() : Value(autorunGroup));
                const size_t eq = line.find('=');
                // Startup and RunOnceEx list paths, not name=value pairs: "C:\Tools\agent.exe"
                // gives the name "agent.exe" and the whole line as the command.
                if (autorunGroup != "Startup" && autorunGroup != "RunOnceEx" && eq != std::string_view::npos && eq > 0) {
                    r.Set("name", std::string(line.substr(0, eq))).Set("command", std::string(line.substr(eq + 1)));
                } else {
                    const size_t slash = line.find_last_of('\\');
                    r.Set("name", std::string(slash == std::string_view::npos ? line : line.substr(slash + 1)));
                    r.Set("command", std::string(line));
                }
            }
            break;
        case Mode::Wsc:
            if (line.empty()) break;
            if (wscKind == "firewall profile") {
                const size_t eq = line.find('=');
                if (eq == std::string_view::npos) {
                    ctx.Skip(line);
                    break;
                }
                std::string name(line.substr(0, eq));
                // "StandardProfileFireWallEnabled=True" gives the name "StandardProfile" with
                // enabled 1. A suffix is removed only when something precedes it.
                for (const char* suffix : {"NetFwEnabled", "FireWallEnabled"})
                    if (name.size() > std::strlen(suffix) && name.substr(name.size() - std::strlen(suffix)) == suffix)
                        name = name.substr(0, name.size() - std::strlen(suffix));
                // The bare "FireWallEnabled" line keeps its name, since nothing precedes the
                // suffix, and is renamed here.
                if (name == "FireWallEnabled") name = "Overall";
                // Only a line starting with "=" leaves the name empty.
                if (name.empty()) name = "Overall";
                ctx.Add("security_products").Set("kind", wscKind).Set("name", name).Set("enabled", Flag(line.substr(eq + 1)))
                    .Set("detail", std::string(line));
            } else if (StartsWith(line, "Name:")) {
                // The position the next row will take; the Enabled= and UptoDate= lines that
                // follow fill it. Each section header resets it, so such lines before a Name: line
                // are skipped.
                product = ctx.Count();
                ctx.Add("security_products").Set("kind", wscKind).Set("name", std::string(Trim(line.substr(5)))).Set("detail", std::string(line));
            } else if (product != SIZE_MAX && StartsWith(line, "Enabled=")) {
                ctx.At(product).Set("enabled", Flag(line.substr(8)));
            } else if (product != SIZE_MAX && StartsWith(line, "UptoDate=")) {
                ctx.At(product).Set("up_to_date", Flag(line.substr(9)));
            } else {
                ctx.Skip(line);
            }
            break;
        case Mode::Manifest:
            if (!line.empty() && !ManifestLine(line, ctx)) ctx.Skip(line);
            break;
        case Mode::AfterStar:
            // Reached only by empty lines after a star line; the next non-empty one picks the
            // block.
            break;
        }
    }
}

}  // namespace desk
