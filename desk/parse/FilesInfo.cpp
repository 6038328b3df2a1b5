// FilesInfo.txt: "===== product =====" sections of "path, version, size, md5"
// lines; the "Pelmo Gardex" section adds ", DT:time" to each line.
#include "parse/Parsers.h"

namespace desk {

void ParseFilesInfo(const DecodedText& text, ParseContext& ctx)
{
    std::string product;
    for (const std::string& raw : text.lines) {
        std::string_view line = raw;
        if (line.empty()) continue;
        if (StartsWith(line, "===== ") && line.size() > 12 && line.substr(line.size() - 6) == " =====") {
            product = std::string(line.substr(6, line.size() - 12));
            continue;
        }
        // The anti-malware product's section alone ends each line with its time.
        Value modified;
        if (product == "Pelmo Gardex") {
            const size_t dt = line.rfind(", DT:");
            if (dt == std::string_view::npos) {
                ctx.Skip(line);
                continue;
            }
            modified = TextOrNull(line.substr(dt + 5));
            line = line.substr(0, dt);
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
        const std::string md5 = Lower(Trim(line.substr(c3 + 2)));
        // A file the Helper could not read (held locked) has no digest.
        const bool digest = md5.empty() || (md5.size() == 32 && md5.find_first_not_of("0123456789abcdef") == std::string::npos);
        if (!size || !digest) {
            ctx.Skip(line);
            continue;
        }
        Row& r = ctx.Add("product_files");
        r.Set("source", std::string("FilesInfo.txt")).Set("product", product).Set("path", std::string(line.substr(0, c1)));
        r.Set("version", TextOrNull(line.substr(c1 + 2, c2 - c1 - 2))).Set("size", *size);
        r.Set("version_key", VersionKey(line.substr(c1 + 2, c2 - c1 - 2)));
        r.Set("md5", TextOrNull(md5)).Set("modified", modified);
    }
}

}  // namespace desk
