// The captured command output: task.txt (schtasks /query /V /FO list, in the
// machine's ANSI code page) and SystemInfo.txt (a date line, an empty line,
// "===== System =====", then systeminfo's "Label:   value" lines, values in
// one column, with continuation lines indented to that column).
#include <algorithm>
#include <map>

#include "parse/Parsers.h"

namespace desk {

namespace {

// The labels schtasks writes in English, those holding a colon first.
const char* const kTaskLabels[] = {
    "Repeat: Until: Duration", "Repeat: Until: Time", "Repeat: Stop If Still Running", "Repeat: Every",
    "Folder", "HostName", "TaskName", "Next Run Time", "Status", "Logon Mode", "Last Run Time", "Last Result",
    "Author", "Creator", "Task To Run", "Start In", "Comment", "Scheduled Task State", "Idle Time",
    "Power Management", "Run As User", "Delete Task If Not Rescheduled", "Stop Task If Runs X Hours and X Mins",
    "Schedule", "Schedule Type", "Scheduled Type", "Start Time", "Start Date", "End Date", "Days", "Months",
    "INFO", "ERROR", "WARNING"};

}  // namespace

void ParseTasks(const DecodedText& text, ParseContext& ctx)
{
    size_t task = SIZE_MAX;
    for (const std::string& raw : text.lines) {
        const std::string_view line = Trim(raw);
        if (line.empty()) continue;
        std::string_view label;
        for (const char* known : kTaskLabels) {
            const std::string_view k = known;
            if (line.size() > k.size() && StartsWith(line, k) && line[k.size()] == ':') {
                label = k;
                break;
            }
        }
        // Labels of another language (a localised Windows) are not read: counted, never guessed.
        if (label.empty()) {
            ctx.Skip(line);
            continue;
        }
        const std::string_view value = Trim(line.substr(label.size() + 1));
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
    // The column the values start at: systeminfo pads every label to it, so a
    // label may hold a colon ("Virtual Memory: Max Size:"). It is the column
    // most lines put their value at after a colon and a run of blanks.
    std::map<size_t, size_t> columns;
    for (size_t i = 1; i < text.lines.size(); ++i) {
        const std::string& l = text.lines[i];
        if (l.empty() || l[0] == ' ') continue;
        for (size_t c = l.find(": "); c != std::string::npos; c = l.find(": ", c + 1)) {
            const size_t v = l.find_first_not_of(' ', c + 1);
            if (v != std::string::npos && v - c > 2) {
                ++columns[v];
                break;
            }
        }
    }
    size_t column = 0, best = 0;
    for (auto [c, n] : columns)
        if (n > best) column = c, best = n;

    std::string label;  // the label continuation lines belong to
    for (size_t i = 0; i < text.lines.size(); ++i) {
        const std::string_view line = text.lines[i];
        if (i == 0) {
            // The date the output was read back, in the machine's regional format.
            ctx.Fact("SystemInfo.txt", "Date", line);
            continue;
        }
        if (Trim(line).empty() || StartsWith(line, "=====")) continue;
        if (line[0] == ' ') {
            // A continuation: processors, hotfixes, network cards, one per line.
            if (label.empty()) ctx.Skip(line);
            else ctx.Fact("SystemInfo.txt", label, line);
            continue;
        }
        size_t colon = std::string_view::npos;
        if (column > 1 && line.size() >= column && line[column - 1] == ' ') {
            const std::string_view head = Trim(line.substr(0, column));
            if (!head.empty() && head.back() == ':') colon = head.size() - 1;
        }
        if (colon == std::string_view::npos) colon = line.find(':');
        if (colon == std::string_view::npos) {
            ctx.Skip(line);
            label.clear();
            continue;
        }
        label = std::string(Trim(line.substr(0, colon)));
        ctx.Fact("SystemInfo.txt", label, line.substr(colon + 1));
    }
}

}  // namespace desk
