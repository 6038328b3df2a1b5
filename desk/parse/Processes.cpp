// Processes.txt: "pid N, parent N, session N, name, user U, integrity I, B-bit,
// started T, image P, command line C" per process, then the process tree.
#include "parse/Parsers.h"

namespace desk {

namespace {

// Returns the text after the first from, up to the next to that follows it, or to the line's end
// when to is empty or not found; it returns an empty view when from is missing. Example:
// Between("pid 4, parent 0, session 0", ", parent ", ",") gives "0".
std::string_view Between(std::string_view line, std::string_view from, std::string_view to)
{
    const size_t a = line.find(from);
    if (a == std::string_view::npos) return {};
    const size_t start = a + from.size();
    const size_t b = to.empty() ? std::string_view::npos : line.find(to, start);
    return line.substr(start, b == std::string_view::npos ? std::string_view::npos : b - start);
}

}  // namespace

void ParseProcesses(const DecodedText& text, ParseContext& ctx)
{
    for (const std::string& raw : text.lines) {
        const std::string_view line = raw;
        // The process tree that follows this heading is not read: its lines make neither rows nor
        // skips.
        if (line == "Process tree:") break;
        if (line.empty()) continue;
        if (!StartsWith(line, "pid ")) {
            ctx.Skip(line);
            continue;
        }
        auto pid = ToInt(Between(line, "pid ", ","));
        auto parent = ToInt(Between(line, ", parent ", ","));
        auto session = ToInt(Between(line, ", session ", ","));
        const size_t sessionAt = line.find(", session ");
        // The name starts after the comma that ends the session field; searching from sessionAt +
        // 2 passes the comma of ", session " itself. For "pid 4, parent 0, session 0, System, user
        // ..." rest becomes "System, user ...".
        const size_t nameStart = sessionAt == std::string_view::npos ? sessionAt : line.find(", ", sessionAt + 2);
        if (!pid || !parent || nameStart == std::string_view::npos) {
            ctx.Skip(line);
            continue;
        }
        std::string_view rest = line.substr(nameStart + 2);
        Row& r = ctx.Add("processes");
        r.Set("pid", *pid).Set("parent_pid", *parent).Set("session", IntOrNull(session));
        // A process the Helper could not open carries only its name before this marker, so its row
        // gets just the ids, the session and the image.
        const size_t opened = rest.find(": cannot be opened");
        if (opened != std::string_view::npos) {
            r.Set("image", std::string(rest.substr(0, opened)));
            continue;
        }
        const size_t userAt = rest.find(", user ");
        const std::string_view name = rest.substr(0, userAt);
        const std::string_view user = Between(rest, ", user ", ", integrity ");
        std::string_view image = Between(rest, ", image ", ", command line");
        r.Set("image", std::string(image.empty() || image == "not known" ? name : image));
        if (!user.empty() && user != "not known") r.Set("user_name", std::string(user));
        // ", integrity I, B-bit|bitness not known, started T|not known, image ..."
        const std::string_view integrity = Between(rest, ", integrity ", ", ");
        if (!integrity.empty() && integrity != "not known") r.Set("integrity_level", std::string(integrity));
        const size_t afterIntegrity = rest.find(", integrity ");
        if (afterIntegrity != std::string_view::npos) {
            // 12 is the length of ", integrity ", so tail starts at the comma after the level, for
            // example ", 64-bit, started ...".
            const std::string_view tail = rest.substr(afterIntegrity + 12 + integrity.size());
            if (StartsWith(tail, ", 64-bit")) r.Set("bits", int64_t(64));
            else if (StartsWith(tail, ", 32-bit")) r.Set("bits", int64_t(32));
            const std::string_view started = Between(tail, ", started ", ", image ");
            if (auto dt = ParseDateTime(started)) r.Set("started", dt->text);
        }
        // The search starts at ", image ", so text before the image cannot match; without ", image
        // " no command line is read. 15 is the length of ", command line ".
        const size_t cl = rest.find(", command line ", rest.find(", image "));
        // "command line not readable (error 50)" leaves the column NULL.
        if (cl != std::string_view::npos && !StartsWith(rest.substr(cl + 15), "not readable (error "))
            r.Set("command_line", TextOrNull(rest.substr(cl + 15)));
    }
}

}  // namespace desk
