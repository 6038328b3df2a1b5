// Signatures.txt: two header lines, then "===== heading =====" blocks of
// tab-separated lines: path, SHA-256, size, status, signer, issuer, signing time.
#include "parse/Parsers.h"

namespace desk {

void ParseSignatures(const DecodedText& text, ParseContext& ctx)
{
    std::string block;
    for (const std::string& raw : text.lines) {
        const std::string_view line = raw;
        if (line.empty()) continue;
        if (StartsWith(line, "===== ") && line.size() > 12 && line.substr(line.size() - 6) == " =====") {
            block = std::string(line.substr(6, line.size() - 12));
            continue;
        }
        if (block.empty()) continue;  // the header lines
        auto f = Split(line, '\t');
        if (f.size() < 4 || f[0].empty()) {
            ctx.Skip(line);
            continue;
        }
        Row& r = ctx.Add("signatures");
        r.Set("source", block).Set("path", std::string(f[0]));
        if (f.size() == 4) {  // a file not read: path, two empty fields, the reason
            r.Set("status", std::string(f[3]));
            continue;
        }
        r.Set("sha256", TextOrNull(Lower(f[1]))).Set("size", IntOrNull(ToInt(f[2]))).Set("status", std::string(f[3]));
        if (f.size() > 4) r.Set("signer", TextOrNull(f[4]));
        if (f.size() > 5) r.Set("issuer", TextOrNull(f[5]));
        if (f.size() > 6) r.Set("signing_time", TextOrNull(f[6]));
    }
}

}  // namespace desk
