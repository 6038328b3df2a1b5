#pragma once
// HTML pages from mustache templates, which escape every value by default. A
// page's body is rendered first and set into the layout. The templates and the
// static files (style sheet, script) are read once, at start.
#include <map>
#include <string>

#include "server/Queries.h"

namespace desk {

class Pages {
public:
    // folder holds templates/*.mustache and static/*; throws when one is missing.
    explicit Pages(const std::string& folder);
    // The page named by its template, inside the layout with this title.
    std::string Render(const std::string& name, const std::string& title, const Json& data) const;
    // A static file's bytes and type, or nullptr: names are looked up, never joined to a path.
    const std::pair<std::string, std::string>* Static(const std::string& name) const;

private:
    std::map<std::string, std::string> templates_;
    std::map<std::string, std::pair<std::string, std::string>> static_;
};

}  // namespace desk
