// The captured command output: task.txt (schtasks /query /V /FO list, ANSI) and
// SystemInfo.txt (a date line, then "Label:   value" lines in sections).
#include "parse/Parsers.h"

namespace desk {

void ParseTasks(const DecodedText& text, ParseContext& ctx)
{
    size_t task = SIZE_MAX;
    for (const std::string& raw : text.lines) {
        const std::string_view line = Trim(raw);
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            ctx.Skip(line);
            continue;
        }
        const std::string_view label = line.substr(0, colon), value = Trim(line.substr(colon + 1));
        if (label == "TaskName") {
            task = ctx.Count();
            ctx.Add("scheduled_tasks").Set("name", std::string(value));
        } else if (task != SIZE_MAX && label == "Next Run Time") {
            ctx.At(task).Set("next_run", TextOrNull(value));
        } else if (task != SIZE_MAX && label == "Status") {
            ctx.At(task).Set("status", TextOrNull(value));
        }
    }
}

void ParseSystemInfo(const DecodedText& text, ParseContext& ctx)
{
    bool first = true;
    for (const std::string& raw : text.lines) {
        const std::string_view line = raw;
        if (first) {
            first = false;
            if (!line.empty() && line.find(':') != std::string_view::npos && ParseDateTime(line)) continue;
        }
        if (Trim(line).empty() || StartsWith(line, "=====")) continue;
        if (line[0] == ' ') continue;  // a continuation of the label above, such as a hotfix
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            ctx.Skip(line);
            continue;
        }
        ctx.Fact("SystemInfo.txt", line.substr(0, colon), line.substr(colon + 1));
    }
}

}  // namespace desk
