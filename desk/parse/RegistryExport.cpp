// The registry-export text of uninstall.txt and dnsGetinfo.txt: a header line,
// then "[key]" lines each followed by "\"name\"=value" lines.
#include <map>

#include "parse/Parsers.h"

namespace desk {

namespace {

struct RegValue {
    std::string name;
    std::string data;  // a string's text unescaped, other kinds as written ("dword:00000001")
};

// Reads "\"name\"=data" or "@=data"; false when the line has another form.
bool ReadValueLine(std::string_view line, RegValue& out)
{
    size_t pos = 0;
    std::string name;
    if (StartsWith(line, "@=")) {
        name = "@";
        pos = 2;
    } else {
        if (line.empty() || line[0] != '"') return false;
        size_t i = 1;
        for (; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) name += line[++i];
            else if (line[i] == '"') break;
            else name += line[i];
        }
        if (i + 1 >= line.size() || line[i] != '"' || line[i + 1] != '=') return false;
        pos = i + 2;
    }
    std::string_view data = line.substr(pos);
    out.name = std::move(name);
    out.data.clear();
    if (!data.empty() && data[0] == '"') {
        if (data.size() < 2 || data.back() != '"') return false;
        data = data.substr(1, data.size() - 2);
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '\\' && i + 1 < data.size()) out.data += data[++i];
            else out.data += data[i];
        }
    } else {
        out.data = std::string(data);
    }
    return true;
}

template <typename OnKey, typename OnValue>
void Walk(const DecodedText& text, ParseContext& ctx, OnKey onKey, OnValue onValue)
{
    std::string key;
    bool header = true;
    for (const std::string& raw : text.lines) {
        std::string_view line = Trim(raw);
        if (line.empty()) continue;
        if (header && StartsWith(line, "Windows Registry Editor")) {
            header = false;
            continue;
        }
        header = false;
        if (line.front() == '[' && line.back() == ']') {
            if (!key.empty()) onKey(key, true);
            key = std::string(line.substr(1, line.size() - 2));
            onKey(key, false);
            continue;
        }
        RegValue v;
        if (key.empty() || !ReadValueLine(line, v)) {
            ctx.Skip(line);
            continue;
        }
        onValue(key, v);
    }
    if (!key.empty()) onKey(key, true);
}

}  // namespace

void ParseUninstall(const DecodedText& text, ParseContext& ctx)
{
    std::map<std::string, std::string> values;
    Walk(
        text, ctx,
        [&](const std::string& key, bool end) {
            if (!end) {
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
