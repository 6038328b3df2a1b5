#pragma once
// Results as a readable table, CSV or JSON (an array of objects keyed by
// column, in the query's column order). Text output shows every control
// character and bidirectional control visibly, so a report's text can never
// drive the terminal; CSV and JSON keep the exact value. Rows can be written
// as they come (ResultWriter), so a large result is never held.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "parse/Tables.h"

namespace desk {

struct ResultSet {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
};

enum class Format { Table, Json, Csv };

struct OutputOptions {
    // CSV: text that a spreadsheet would take for a formula (= + - @, a tab or
    // a CR first) is written with a leading ' inside quotes.
    bool csvFormulaGuard = true;
};

class ResultWriter {
public:
    virtual ~ResultWriter() = default;
    virtual void Row(const std::vector<Value>& values) = 0;
    // Writes what is held and the closing text.
    virtual void End() = 0;
};

std::unique_ptr<ResultWriter> MakeResultWriter(std::ostream& out, std::vector<std::string> columns, Format f,
                                         OutputOptions options = {});

void Print(std::ostream& out, const ResultSet& r, Format f, OutputOptions options = {});
std::string JsonText(const ResultSet& r);

// Text for a terminal: control characters as \n, \t, \r, ^[ (caret notation)
// or <U+009B>, the bidirectional controls as <U+202E>; the rest unchanged.
std::string Visible(const std::string& s);

}  // namespace desk
