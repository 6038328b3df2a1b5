// The registry-export text of uninstall.txt and dnsGetinfo.txt, as the Helper
// writes it: a header line; for each key an empty line and "[ROOT\path]";
// then one line per value, "\"name\"=data". The name is written as stored,
// quotes and backslashes included; string data is written "\"text\"" with
// only its backslashes doubled, so it may hold quotes, and a line break in
// it continues the value on the next lines. Other data: "dword:XXXXXXXX",
// "hex:..", nothing (an empty value) or "pelmoreaderror".
#include <map>

#include "parse/Parsers.h"

namespace desk {

namespace {

struct RegValue {
    std::string name;
    std::string data;  // a string's text with its backslashes undone, other kinds as written
    bool text = false;
    bool open = false;  // a string whose closing quote has not been seen
};

std::string Unescape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
        out += s[i];
    }
    return out;
}

bool IsHex(std::string_view s)
{
    return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Whether data is one of the forms the Helper writes after "=".
bool DataForm(std::string_view data)
{
    if (data.empty() || data == "pelmoreaderror") return true;
    if (data[0] == '"') return true;
    if (StartsWith(data, "dword:")) return data.size() == 14 && IsHex(data.substr(6));
    if (StartsWith(data, "hex:") || StartsWith(data, "hex(")) return true;
    return false;
}

// Reads "\"name\"=data" or "@=data"; false when the line has another form.
// The name may itself hold "\"=": the first split whose data has a form the
// Helper writes is taken.
bool ReadValueLine(std::string_view line, RegValue& out)
{
    std::string_view data;
    if (StartsWith(line, "@=")) {
        out.name.assign(1, '@');
        data = line.substr(2);
        if (!DataForm(data)) return false;
    } else {
        if (line.size() < 3 || line[0] != '"') return false;
        size_t split = std::string_view::npos;
        for (size_t p = line.find("\"=", 1); p != std::string_view::npos; p = line.find("\"=", p + 1))
            if (DataForm(line.substr(p + 2))) {
                split = p;
                break;
            }
        if (split == std::string_view::npos) return false;
        out.name = std::string(line.substr(1, split - 1));
        data = line.substr(split + 2);
    }
    out.text = !data.empty() && data[0] == '"';
    out.open = false;
    if (out.text) {
        if (data.size() >= 2 && data.back() == '"') {
            out.data = Unescape(data.substr(1, data.size() - 2));
        } else {
            out.data = Unescape(data.substr(1));
            out.open = true;
        }
    } else {
        out.data = std::string(data);
    }
    return true;
}

bool IsKeyLine(std::string_view line)
{
    return line.size() > 7 && line.front() == '[' && line.back() == ']' && StartsWith(line, "[HKEY_");
}

template <typename OnKey, typename OnValue>
void Walk(const DecodedText& text, ParseContext& ctx, OnKey onKey, OnValue onValue)
{
    std::string key;
    bool header = true, afterEmpty = false;
    RegValue pending;  // the last string value, which may go on over lines
    bool hasPending = false;
    auto flush = [&] {
        if (hasPending) onValue(key, pending);
        hasPending = false;
    };
    for (const std::string& raw : text.lines) {
        const std::string_view line = raw;
        if (hasPending && pending.open) {
            // Inside a string: every line, empty or shaped like a key, is its text.
            const bool closes = !line.empty() && line.back() == '"';
            pending.data += '\n';
            pending.data += Unescape(closes ? line.substr(0, line.size() - 1) : line);
            if (closes) pending.open = false;
            continue;
        }
        if (line.empty()) {
            afterEmpty = true;
            continue;
        }
        const bool wasAfterEmpty = afterEmpty;
        afterEmpty = false;
        if (header && StartsWith(line, "Windows Registry Editor")) {
            header = false;
            continue;
        }
        header = false;
        // A key opens after an empty line; the same shape elsewhere is text.
        if (IsKeyLine(line) && (wasAfterEmpty || key.empty())) {
            flush();
            if (!key.empty()) onKey(key, true);
            key = std::string(line.substr(1, line.size() - 2));
            onKey(key, false);
            continue;
        }
        RegValue v;
        if (!key.empty() && !wasAfterEmpty && ReadValueLine(line, v)) {
            flush();
            if (v.text) {
                pending = std::move(v);
                hasPending = true;
            }
            else onValue(key, v);
            continue;
        }
        if (hasPending && !wasAfterEmpty) {
            // A string that held a line break right after a quote: its first
            // line looked closed. The quote it ended with was part of the text.
            const bool closes = line.back() == '"';
            pending.data += "\"\n";
            pending.data += Unescape(closes ? line.substr(0, line.size() - 1) : line);
            if (!closes) pending.open = true;
            continue;
        }
        flush();
        ctx.Skip(line);
    }
    flush();
    if (!key.empty()) onKey(key, true);
}

}  // namespace

void ParseUninstall(const DecodedText& text, ParseContext& ctx)
{
    std::map<std::string, std::string> values;
    bool view32 = false;
    Walk(
        text, ctx,
        [&](const std::string& key, bool end) {
            if (!end) {
                if (StartsWithNoCase(key, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\")) view32 = true;
                values.clear();
                return;
            }
            // Keys without a DisplayName are updates and components, not programs.
            if (!values.count("displayname")) return;
            Row& r = ctx.Add("installed_programs");
            auto get = [&](const char* n) { return values.count(n) ? TextOrNull(values[n]) : Value{}; };
            r.Set("key", key).Set("display_name", get("displayname")).Set("display_version", get("displayversion"));
            r.Set("publisher", get("publisher")).Set("install_location", get("installlocation"));
        },
        [&](const std::string&, const RegValue& v) { values[Lower(v.name)] = v.data; });
    // Helpers before 9 exported only the native view: a 64-bit machine's
    // 32-bit programs are then missing from the list.
    const Value& bits = ctx.Archive().Get("bits");
    if (!view32 && std::holds_alternative<int64_t>(bits) && std::get<int64_t>(bits) == 64)
        ctx.Skip("64-bit Windows, but no 32-bit view (Wow6432Node) of the uninstall entries: 32-bit programs are not listed");
}

void ParseDnsInfo(const DecodedText& text, ParseContext& ctx)
{
    Walk(
        text, ctx, [](const std::string&, bool) {},
        [&](const std::string& key, const RegValue& v) {
            ctx.Add("network_interfaces").Set("key", key).Set("name", v.name).Set("value", v.data);
        });
}

}  // namespace desk
