#include "cli/Output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#include "store/Database.h"

namespace desk {

namespace {

// Display width of UTF-8 text: continuation bytes take no column.
size_t Width(const std::string& s)
{
    size_t w = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++w;
    return w;
}

std::string OneLine(std::string s)
{
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return s;
}

std::string CsvField(const std::string& s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

namespace {

nlohmann::json RowObject(const ResultSet& r, const std::vector<Value>& row)
{
    nlohmann::json o = nlohmann::json::object();
    for (size_t i = 0; i < r.columns.size() && i < row.size(); ++i) {
        const Value& v = row[i];
        if (std::holds_alternative<std::monostate>(v)) o[r.columns[i]] = nullptr;
        else if (auto* n = std::get_if<int64_t>(&v)) o[r.columns[i]] = *n;
        else if (auto* d = std::get_if<double>(&v)) o[r.columns[i]] = *d;
        else o[r.columns[i]] = std::get<std::string>(v);
    }
    return o;
}

// One object at a time, so a large result is never held twice.
void WriteJson(std::ostream& out, const ResultSet& r)
{
    if (r.rows.empty()) {
        out << "[]";
        return;
    }
    out << "[\n";
    for (size_t i = 0; i < r.rows.size(); ++i) {
        // Text that is not valid UTF-8 is replaced rather than failing the output.
        std::string text = RowObject(r, r.rows[i]).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string indented = "  ";
        for (char c : text) {
            indented += c;
            if (c == '\n') indented += "  ";
        }
        out << indented << (i + 1 < r.rows.size() ? ",\n" : "\n");
    }
    out << "]";
}

}  // namespace

std::string JsonText(const ResultSet& r)
{
    std::ostringstream out;
    WriteJson(out, r);
    return out.str();
}

void Print(std::ostream& out, const ResultSet& r, Format f)
{
    if (f == Format::Json) {
        WriteJson(out, r);
        out << "\n";
        return;
    }
    if (f == Format::Csv) {
        for (size_t i = 0; i < r.columns.size(); ++i) out << (i ? "," : "") << CsvField(r.columns[i]);
        out << "\r\n";
        for (const auto& row : r.rows) {
            for (size_t i = 0; i < row.size(); ++i) out << (i ? "," : "") << CsvField(ValueText(row[i]));
            out << "\r\n";
        }
        return;
    }
    std::vector<size_t> w(r.columns.size());
    std::vector<std::vector<std::string>> cells;
    for (size_t i = 0; i < r.columns.size(); ++i) w[i] = Width(r.columns[i]);
    for (const auto& row : r.rows) {
        auto& c = cells.emplace_back();
        for (size_t i = 0; i < row.size(); ++i) {
            c.push_back(OneLine(std::holds_alternative<std::monostate>(row[i]) ? "NULL" : ValueText(row[i])));
            w[i] = std::max(w[i], Width(c.back()));
        }
    }
    auto line = [&](const std::vector<std::string>& v) {
        std::string s;
        for (size_t i = 0; i < v.size(); ++i) {
            s += v[i];
            if (i + 1 < v.size()) s += std::string(w[i] - Width(v[i]) + 2, ' ');
        }
        out << s << "\n";
    };
    line(r.columns);
    std::vector<std::string> rule;
    for (size_t x : w) rule.push_back(std::string(x, '-'));
    line(rule);
    for (const auto& c : cells) line(c);
    out << "(" << r.rows.size() << (r.rows.size() == 1 ? " row" : " rows") << ")\n";
}

}  // namespace desk
