/*
 * Turns a request path into a name, looks that name up in a table of files compiled into the
 * program, and returns a copy of the bytes with a content type chosen by the name's ending.
 */
#include "console/WebPage.h"

#include <cstddef>
#include <cstring>

namespace console {
namespace web_files {
struct Entry {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};
// Ends with an entry whose name is null, the lookup loop's only bound.
extern const Entry kFiles[];
}  // namespace web_files

namespace {

const char* TypeOf(const std::string& name)
{
    auto ends = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        // The length test must come first: for "a.js" and ".html", 4 - 5 would wrap and compare
        // would throw.
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    return "text/plain; charset=utf-8";
}

}  // namespace

bool FindPageFile(const std::string& path, std::string& body, std::string& contentType)
{
    std::string name;
    if (path == "/" || path == "/index.html") {
        name = "index.html";
    } else if (path.compare(0, 8, "/static/") == 0) {
        // "/static/app.js" gives "app.js", which is only compared whole with table names, never
        // opened as a path.
        name = path.substr(8);
        if (name == "index.html") return false;  // the page itself has one address
    } else {
        return false;
    }
    for (const auto* e = web_files::kFiles; e->name != nullptr; ++e) {
        if (name == e->name) {
            body.assign(reinterpret_cast<const char*>(e->data), e->size);
            contentType = TypeOf(name);
            return true;
        }
    }
    return false;
}

}  // namespace console
