/*
 * Loads the web templates and static files from a folder when constructed and renders pages with
 * the kainjow mustache library. Render converts the page's JSON into mustache data and renders the
 * named template. It then renders the layout template with the same data plus the title and the
 * rendered body. Static serves the loaded files from memory by exact file name.
 */
#include "server/Pages.h"

#include <kainjow/mustache.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace desk {

namespace {

namespace mu = kainjow::mustache;

std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// JSON into mustache data: objects and lists as they are, null and false as
// false (a section that does not show), numbers as their text.
mu::data ToData(const Json& j)
{
    if (j.is_object()) {
        mu::data d{mu::data::type::object};
        for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), ToData(it.value()));
        return d;
    }
    if (j.is_array()) {
        mu::data d{mu::data::type::list};
        for (const Json& x : j) d.push_back(ToData(x));
        return d;
    }
    if (j.is_string()) return mu::data(j.get<std::string>());
    if (j.is_boolean()) return j.get<bool>() ? mu::data(mu::data::type::bool_true) : mu::data(mu::data::type::bool_false);
    if (j.is_null()) return mu::data(mu::data::type::bool_false);
    // Integers become their decimal text, so templates print them as given.
    if (j.is_number_integer()) return mu::data(std::to_string(j.get<int64_t>()));
    if (j.is_number_unsigned()) return mu::data(std::to_string(j.get<uint64_t>()));
    // The remaining numbers are floating point, printed with the stream's default six significant
    // digits, so 3.14159265 becomes "3.14159".
    std::ostringstream s;
    s << j.get<double>();
    return mu::data(s.str());
}

}  // namespace

Pages::Pages(const std::string& folder)
{
    namespace fs = std::filesystem;
    // Both subfolders must exist. Files are read into memory here, so later edits on disk do not
    // show until restart.
    const fs::path t = fs::path(folder) / "templates", s = fs::path(folder) / "static";
    if (!fs::is_directory(t) || !fs::is_directory(s)) throw std::runtime_error("no web templates in " + folder);
    for (const auto& e : fs::directory_iterator(t))
        if (e.path().extension() == ".mustache") templates_[e.path().stem().string()] = ReadAll(e.path());
    for (const auto& e : fs::directory_iterator(s)) {
        const std::string ext = e.path().extension().string();
        // The content type comes from the extension alone; anything else is served as
        // application/octet-stream.
        const std::string type = ext == ".css" ? "text/css; charset=utf-8"
                                 : ext == ".js" ? "text/javascript; charset=utf-8"
                                 : ext == ".svg" ? "image/svg+xml"
                                                 : "application/octet-stream";
        static_[e.path().filename().string()] = {ReadAll(e.path()), type};
    }
    // The check runs after loading, so a missing page fails at start rather than on its first
    // request.
    for (const char* need : {"layout", "signin", "dashboard", "archives", "archive", "machine", "diff", "search",
                             "upload", "case", "member", "message"})
        if (!templates_.count(need)) throw std::runtime_error(std::string("missing template ") + need + ".mustache");
}

std::string Pages::Render(const std::string& name, const std::string& title, const Json& data) const
{
    // An unknown name throws std::out_of_range from at.
    mu::mustache body{templates_.at(name)};
    if (!body.is_valid()) throw std::runtime_error("template " + name + ": " + body.error_message());
    const std::string inner = body.render(ToData(data));
    Json page = data;
    // title and body overwrite any keys of the same names in data.
    page["title"] = title;
    page["body"] = inner;
    mu::mustache layout{templates_.at("layout")};
    return layout.render(ToData(page));
}

const std::pair<std::string, std::string>* Pages::Static(const std::string& name) const
{
    auto it = static_.find(name);
    // The pointer points into static_ and stays valid as long as this Pages lives.
    return it == static_.end() ? nullptr : &it->second;
}

}  // namespace desk
