#pragma once
// What every parser shares: the rows it makes, the archive's facts, the lines
// it skipped, and small field readers that never throw.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parse/Tables.h"
#include "parse/Text.h"

namespace desk {

// Thrown by ParseContext::Add past the member's bound of rows: the parser
// stops there and the rows made so far stay.
struct RowBoundReached {};

class ParseContext {
public:
    ParseContext(std::vector<Row>& rows, Row& archive, std::string member, size_t maxRows = SIZE_MAX)
        : rows_(rows), archive_(archive), member_(std::move(member)), first_(rows.size()), maxRows_(maxRows) {}

    // Throws RowBoundReached past the bound.
    Row& Add(const char* table);
    // Rows move when more are added: keep positions, not references.
    size_t Count() const { return rows_.size(); }
    Row& At(size_t i) { return rows_[i]; }
    Row& Archive() { return archive_; }
    // A line the parser could not read: counted, the first one kept as an example.
    void Skip(std::string_view line);
    void Fact(const std::string& source, std::string_view name, std::string_view value);
    // Adds the parse_warnings row when lines were skipped or text was broken.
    void Finish(const DecodedText& text);
    const std::string& Member() const { return member_; }

private:
    std::vector<Row>& rows_;
    Row& archive_;
    std::string member_;
    size_t first_ = 0, maxRows_ = SIZE_MAX;
    int64_t skipped_ = 0;
    std::string example_;
};

std::optional<int64_t> ToInt(std::string_view s);
std::optional<int64_t> HexToInt(std::string_view s);
std::optional<double> ToReal(std::string_view s);  // a comma is taken as the decimal separator too
Value TextOrNull(std::string_view s);
Value IntOrNull(std::optional<int64_t> v);

// "9.0.0.10" as "00009.00000.00000.00010": text that sorts as the version's
// numbers do. NULL for anything that is not one to four numbers.
Value VersionKey(std::string_view version);

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
// "YYYY-MM-DD...", "YYYY/MM/DD...", "DD.MM.YYYY..." or a regional "M/D/YYYY" or
// "D/M/YYYY" at the start of s, with the time when present: returns
// "YYYY-MM-DD HH:MM:SS" and the day number, or nothing. A regional date whose
// day and month could be swapped (05/04/2024) is never guessed: nothing is
// returned and *ambiguous, when given, is set.
struct DateTime {
    std::string text;
    int64_t day = 0;
};
std::optional<DateTime> ParseDateTime(std::string_view s, bool* ambiguous = nullptr);

}  // namespace desk
