// FilesInfo.txt: "===== product =====" sections of "path, version, size, md5" lines.
#include "parse/Parsers.h"

namespace desk {

void ParseFilesInfo(const DecodedText& text, ParseContext& ctx)
{
    std::string product;
    for (const std::string& raw : text.lines) {
        const std::string_view line = raw;
        if (line.empty()) continue;
        if (StartsWith(line, "===== ") && line.size() > 12 && line.substr(line.size() - 6) == " =====") {
            product = std::string(line.substr(6, line.size() - 12));
            continue;
        }
        // The path may hold ", ": the three last fields are taken from the right.
        const size_t c3 = line.rfind(", ");
        const size_t c2 = c3 == std::string_view::npos || c3 == 0 ? std::string_view::npos : line.rfind(", ", c3 - 1);
        const size_t c1 = c2 == std::string_view::npos || c2 == 0 ? std::string_view::npos : line.rfind(", ", c2 - 1);
        if (c1 == std::string_view::npos || product.empty()) {
            ctx.Skip(line);
            continue;
        }
        auto size = ToInt(line.substr(c2 + 2, c3 - c2 - 2));
        if (!size) {
            ctx.Skip(line);
            continue;
        }
        Row& r = ctx.Add("product_files");
        r.Set("source", std::string("FilesInfo.txt")).Set("product", product).Set("path", std::string(line.substr(0, c1)));
        r.Set("version", TextOrNull(line.substr(c1 + 2, c2 - c1 - 2))).Set("size", *size);
        r.Set("md5", Lower(Trim(line.substr(c3 + 2))));
    }
}

}  // namespace desk
