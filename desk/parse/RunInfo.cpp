// RunInfo.txt: the run record, "[Section]" headings with "Label: value" lines,
// the step lines "name  Succ|Except  N ms[  error]", bounds and files left out.
#include "parse/Parsers.h"

namespace desk {

namespace {

// Tries "  Succ  " before "  Except  ", each found from the line's end, so a name holding blanks
// stays whole. The number before " ms" is the time, and text after it that starts with two blanks
// is the error. Example: "Load list  Except  15 ms  access denied" gives name "Load list", result
// Except, ms 15 and the error. A line with neither result, or with no " ms" after it, is skipped.
void StepLine(std::string_view name, std::string_view line, ParseContext& ctx)
{
    // The result stands between two double blanks; the name itself may hold blanks.
    for (const char* result : {"  Succ  ", "  Except  "}) {
        const size_t r = line.rfind(result);
        if (r == std::string_view::npos) continue;
        std::string_view rest = line.substr(r + std::string_view(result).size());
        const size_t ms = rest.find(" ms");
        if (ms == std::string_view::npos) break;
        Row& s = ctx.Add("steps");
        s.Set("name", std::string(name.empty() ? line.substr(0, r) : name));
        s.Set("result", std::string(Trim(std::string_view(result))));
        s.Set("ms", IntOrNull(ToInt(rest.substr(0, ms))));
        std::string_view error = rest.substr(ms + 3);
        if (StartsWith(error, "  ")) s.Set("error", TextOrNull(error));
        return;
    }
    ctx.Skip(line);
}

}  // namespace

// The current "[Section]" heading decides how each following line is read. Steps and Files left
// out have their own line forms, and every other section gives "Label: value" facts, some of which
// are also copied to the archive row.
void ParseRunInfo(const DecodedText& text, ParseContext& ctx)
{
    std::string section;
    Row& a = ctx.Archive();
    for (const std::string& raw : text.lines) {
        const std::string_view line = raw;
        if (line.empty() || line == "Pelmo Helper run record") continue;
        if (line.front() == '[' && line.back() == ']') {
            section = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        if (section == "Steps") {
            if (StartsWith(line, "Side task: not started")) continue;
            if (StartsWith(line, "Side task: ")) {
                StepLine("", line.substr(11), ctx);
                // StepLine may have skipped the line instead of adding a row, so the prefix is put
                // back only when the last row is a steps row. 11 is the length of "Side task: ".
                Row& s = ctx.At(ctx.Count() - 1);
                if (s.table->name == std::string("steps"))
                    s.Set("name", "Side task: " + std::get<std::string>(s.Get("name")));
            } else if (StartsWith(line, "Bound reached: ")) {
                // 15 is the length of "Bound reached: ". The last " after " splits the bound from
                // its reason, and the reason keeps that word: "files after 500 entries" gives what
                // "files" and reason "after 500 entries".
                std::string_view rest = line.substr(15);
                const size_t after = rest.rfind(" after ");
                Row& n = ctx.Add("run_notes");
                n.Set("kind", std::string("bound"));
                n.Set("what", std::string(after == std::string_view::npos ? rest : rest.substr(0, after)));
                n.Set("reason", after == std::string_view::npos ? Value() : Value(std::string(rest.substr(after + 1))));
            } else {
                StepLine("", line, ctx);
            }
            continue;
        }
        if (section == "Files left out") {
            const size_t gap = line.rfind("  ");
            if (gap != std::string_view::npos) {
                ctx.Add("run_notes").Set("kind", std::string("left out")).Set("what", std::string(line.substr(0, gap)))
                    .Set("reason", std::string(line.substr(gap + 2)));
            } else if (line != "none" && !StartsWith(line, "and ") && line.find(": ") == std::string_view::npos) {
                // Summary lines such as "none", lines starting "and " and lines holding ": " make
                // neither a row nor a skip.
                ctx.Skip(line);
            }
            continue;
        }
        const size_t colon = line.find(": ");
        if (colon == std::string_view::npos) {
            if (section != "Archive") ctx.Skip(line);
            continue;
        }
        const std::string_view label = line.substr(0, colon), value = Trim(line.substr(colon + 2));
        // Every label and value becomes a fact. The checks below also match the section, except
        // "64-bit Windows" and "Elevated", which are taken from any section.
        ctx.Fact("RunInfo.txt [" + section + "]", label, value);
        if (label == "Version" && section == "Tool") a.Set("tool_version", std::string(value));
        else if (label == "Build" && section == "Tool") a.Set("build", TextOrNull(value));
        else if (label == "Start" && section == "Time") {
            if (auto dt = ParseDateTime(value)) a.Set("report_date", dt->text).Set("report_day", dt->day);
        } else if (label == "Windows" && section == "Machine") {
            // "6.1 build 7601, Service Pack 1"
            std::string_view v = value.substr(0, value.find(','));
            const size_t b = v.find(" build ");
            if (b != std::string_view::npos) {
                // "6.1 build 7601" gives windows "6.1.7601", windows_major 6 and windows_build
                // 7601. A value without " build " sets none of the three.
                a.Set("windows", std::string(v.substr(0, b)) + "." + std::string(v.substr(b + 7)));
                a.Set("windows_major", IntOrNull(ToInt(v.substr(0, v.find('.')))));
                a.Set("windows_build", IntOrNull(ToInt(v.substr(b + 7))));
            }
        } else if (label == "64-bit Windows") {
            // The machine's own bitness; the main report's "OS Type" is the tool's view under WOW64.
            if (value == "yes" || value == "no") a.Set("bits", int64_t(value == "yes" ? 64 : 32));
        }
        else if (label == "Elevated") a.Set("elevated", value == "yes" ? Value(int64_t(1)) : value == "no" ? Value(int64_t(0)) : Value());
        else if (label == "User" && section == "Rights") a.Set("user_name", std::string(value));
    }
}

}  // namespace desk
