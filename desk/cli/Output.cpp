/*
 * Turns result rows into a readable table, CSV or JSON behind the ResultWriter interface.
 * MakeResultWriter picks the writer by format. The caller feeds it rows one at a time through Row,
 * then calls End to write what is still held and close the output. The JSON writer emits one
 * indented object per row inside an array. The CSV writer writes its header at construction and
 * then one CRLF-ended record per row. The table writer holds early rows to measure column widths
 * before printing. Print and JsonText drive a writer over a ResultSet already held in memory.
 */
#include "cli/Output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "store/Database.h"

namespace desk {

namespace {

// Display width of UTF-8 text: continuation bytes take no column.
size_t Width(const std::string& s)
{
    // Only lead bytes are counted, so "é" (C3 A9) gives 1; a wide character such as a CJK
    // ideograph also counts as one column.
    size_t w = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++w;
    return w;
}

bool IsBidiControl(char32_t cp)
{
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string CodePointTag(char32_t cp)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "<U+%04X>", unsigned(cp));
    return buf;
}

// NULL and empty text stay distinct: NULL gives nothing between the commas, empty text gives "".
// Only text is guarded, so the number -5 stays -5 while the text "-5" becomes "'-5" in quotes.
std::string CsvField(const Value& v, const OutputOptions& o)
{
    if (std::holds_alternative<std::monostate>(v)) return "";  // NULL: nothing between the commas
    const bool text = std::holds_alternative<std::string>(v);
    std::string s = ValueText(v);
    if (text && s.empty()) return "\"\"";  // the empty string: two quotes
    bool quote = s.find_first_of(",\"\r\n") != std::string::npos;
    if (text && o.csvFormulaGuard && !s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos) {
        s.insert(0, 1, '\'');
        quote = true;
    }
    if (!quote) return s;
    std::string out = "\"";
    for (char c : s) {
        // Quotes inside a quoted field are doubled, so a"b is written as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Headers are quoted only for separators, quotes and line breaks; the formula guard is not applied
// to them.
std::string CsvHeader(const std::string& s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Column names made distinct: a second "id" becomes "id_2", and so on.
std::vector<std::string> DistinctNames(const std::vector<std::string>& columns)
{
    std::vector<std::string> out;
    // Every original name is reserved, so a generated suffix never takes a later column's name:
    // for id, id, id_2 the second id skips id_2 and becomes id_3.
    std::set<std::string> used(columns.begin(), columns.end());
    std::set<std::string> seen;
    for (const std::string& c : columns) {
        std::string name = c;
        if (seen.count(c)) {
            for (int n = 2;; ++n) {
                name = c + "_" + std::to_string(n);
                if (!used.count(name) && !seen.count(name)) break;
            }
        }
        seen.insert(name);
        out.push_back(name);
    }
    return out;
}

class JsonWriter : public ResultWriter {
public:
    // JSON object keys must be unique; with duplicate column names a later value would overwrite
    // an earlier one in the same object.
    JsonWriter(std::ostream& out, std::vector<std::string> columns) : out_(out), columns_(DistinctNames(columns)) {}
    void Row(const std::vector<Value>& row) override
    {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        // A row longer or shorter than the column list is cut to the shorter of the two, so extra
        // values are dropped and missing keys are simply absent.
        for (size_t i = 0; i < columns_.size() && i < row.size(); ++i) {
            const Value& v = row[i];
            if (std::holds_alternative<std::monostate>(v)) o[columns_[i]] = nullptr;
            else if (auto* n = std::get_if<int64_t>(&v)) o[columns_[i]] = *n;
            else if (auto* d = std::get_if<double>(&v)) o[columns_[i]] = *d;
            else o[columns_[i]] = std::get<std::string>(v);
        }
        // Text that is not valid UTF-8 is replaced rather than failing the output.
        const std::string text = o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        // Each line of the dumped object is indented two more spaces so it sits nested inside the
        // array.
        std::string indented = "  ";
        for (char c : text) {
            indented += c;
            if (c == '\n') indented += "  ";
        }
        // The first row opens the array and each later row is preceded by a comma.
        out_ << (any_ ? ",\n" : "[\n") << indented;
        any_ = true;
    }
    // A result with no rows is written as [].
    void End() override { out_ << (any_ ? "\n]\n" : "[]\n"); }

private:
    std::ostream& out_;
    std::vector<std::string> columns_;
    bool any_ = false;
};

class CsvWriter : public ResultWriter {
public:
    CsvWriter(std::ostream& out, const std::vector<std::string>& columns, OutputOptions o) : out_(out), o_(o)
    {
        for (size_t i = 0; i < columns.size(); ++i) out_ << (i ? "," : "") << CsvHeader(columns[i]);
        out_ << "\r\n";
    }
    void Row(const std::vector<Value>& row) override
    {
        for (size_t i = 0; i < row.size(); ++i) out_ << (i ? "," : "") << CsvField(row[i], o_);
        out_ << "\r\n";
    }
    void End() override { out_.flush(); }

private:
    std::ostream& out_;
    OutputOptions o_;
};

// The widths come from the first rows; later rows are written as they come,
// a cell wider than its column pushing the rest of its line to the right.
class TableWriter : public ResultWriter {
public:
    // Bounds the rows held in memory while widths are measured; rows after this many stream out at
    // their own width.
    static constexpr size_t kMeasuredRows = 1000;
    TableWriter(std::ostream& out, std::vector<std::string> columns) : out_(out)
    {
        for (std::string& c : columns) c = Visible(c);
        header_ = std::move(columns);
        w_.resize(header_.size());
        for (size_t i = 0; i < header_.size(); ++i) w_[i] = Width(header_[i]);
    }
    void Row(const std::vector<Value>& row) override
    {
        std::vector<std::string> cells;
        for (size_t i = 0; i < row.size(); ++i)
            cells.push_back(Visible(std::holds_alternative<std::monostate>(row[i]) ? "NULL" : ValueText(row[i])));
        ++count_;
        if (started_) {
            Line(cells);
            return;
        }
        for (size_t i = 0; i < cells.size() && i < w_.size(); ++i) w_[i] = std::max(w_[i], Width(cells[i]));
        held_.push_back(std::move(cells));
        // Reaching the bound prints the header, rule and held rows, and every later row goes
        // straight to Line.
        if (held_.size() >= kMeasuredRows) Start();
    }
    void End() override
    {
        // With fewer held rows, including none, printing waits until End; an empty result still
        // gets its header, rule and "(0 rows)".
        if (!started_) Start();
        out_ << "(" << count_ << (count_ == 1 ? " row" : " rows") << ")\n";
    }

private:
    void Start()
    {
        started_ = true;
        Line(header_);
        std::vector<std::string> rule;
        for (size_t x : w_) rule.push_back(std::string(x, '-'));
        Line(rule);
        for (const auto& c : held_) Line(c);
        held_.clear();
    }
    void Line(const std::vector<std::string>& v)
    {
        std::string s;
        for (size_t i = 0; i < v.size(); ++i) {
            s += v[i];
            // Pads to the column width plus two spaces: in a column 5 wide, "ab" is followed by 3
            // + 2 = 5 spaces, and a wider cell by just 2. The last cell is never padded.
            if (i + 1 < v.size()) s += std::string(w_[i] > Width(v[i]) ? w_[i] - Width(v[i]) + 2 : 2, ' ');
        }
        out_ << s << "\n";
    }
    std::ostream& out_;
    std::vector<std::string> header_;
    std::vector<size_t> w_;
    std::vector<std::vector<std::string>> held_;
    size_t count_ = 0;
    bool started_ = false;
};

}  // namespace

std::string Visible(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = uint8_t(s[i]);
        if (c < 0x20 || c == 0x7F) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c == 0x7F) out += "^?";
            else out += '^', out += char(c + 0x40);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence: C1 controls (U+0080..U+009F) and the bidirectional
        // controls are shown by their number. Bytes that are no UTF-8 stay.
        size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (n == 1 || i + n > s.size()) {
            out += char(c);
            ++i;
            continue;
        }
        // For E2 80 AE: 0x2 from the lead byte, then (0x2 << 6) | 0x00 = 0x80, then (0x80 << 6) |
        // 0x2E = 0x202E, which is shown as <U+202E>.
        char32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            const unsigned char cc = uint8_t(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok && ((cp >= 0x80 && cp <= 0x9F) || IsBidiControl(cp))) out += CodePointTag(cp);
        else out.append(s, i, n);
        i += n;
    }
    return out;
}

std::unique_ptr<ResultWriter> MakeResultWriter(std::ostream& out, std::vector<std::string> columns, Format f,
                                         OutputOptions options)
{
    if (f == Format::Json) return std::make_unique<JsonWriter>(out, std::move(columns));
    if (f == Format::Csv) return std::make_unique<CsvWriter>(out, columns, options);
    // Any format other than Json or Csv gets the table.
    return std::make_unique<TableWriter>(out, std::move(columns));
}

std::string JsonText(const ResultSet& r)
{
    std::ostringstream out;
    Print(out, r, Format::Json);
    std::string s = out.str();
    // The trailing newline End writes is dropped so the text can be embedded in other output.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

void Print(std::ostream& out, const ResultSet& r, Format f, OutputOptions options)
{
    // The same streaming writer is used, so a table printed here is also measured only on its
    // first rows.
    auto w = MakeResultWriter(out, r.columns, f, options);
    for (const auto& row : r.rows) w->Row(row);
    w->End();
}

}  // namespace desk
