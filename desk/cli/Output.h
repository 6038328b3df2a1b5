#pragma once
// Results as a readable table, CSV or JSON (an array of objects keyed by column).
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

void Print(std::ostream& out, const ResultSet& r, Format f);
std::string JsonText(const ResultSet& r);

}  // namespace desk
