#pragma once
// The database's tables, declared once as data. The schema SQL, the README's
// table reference and the parsers' rows are all made from this declaration.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace desk {

// BigInt holds values past 2^31 (sizes, CRCs, memory, ids); Integer smaller ones.
enum class ColumnType { Integer, BigInt, Real, Text };

struct Column {
    const char* name;
    ColumnType type;
    const char* meaning;
};

struct Table {
    const char* name;
    const char* description;
    std::vector<Column> columns;  // for per-archive tables, archive_id comes first
    std::vector<const char*> indexes;  // columns that get an index of their own

    int ColumnIndex(const std::string& column) const;  // -1 when unknown
};

// Every table, in the order the schema creates them.
const std::vector<Table>& AllTables();
// One table by name; throws std::out_of_range for an unknown name.
const Table& TableNamed(const std::string& name);

// The type's portable SQL name: INTEGER, BIGINT, REAL or TEXT.
const char* TypeName(ColumnType t);

// A value of one cell: NULL, an integer, a real or text (UTF-8).
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// One row of one table, its values in the table's column order.
struct Row {
    const Table* table = nullptr;
    std::vector<Value> values;

    explicit Row(const Table& t) : table(&t), values(t.columns.size()) {}
    // Sets a column by name. An unknown name, or a value not of the column's
    // type (text for a number, a real for an integer), is a programming error
    // and throws std::logic_error; an integer for a real column is taken as a
    // real. Text is made valid UTF-8 without NUL (each bad byte becomes U+FFFD).
    Row& Set(const char* column, Value v);
    const Value& Get(const char* column) const;
};

// The README's table reference, as Markdown.
std::string TableReferenceMarkdown();

}  // namespace desk
