// The page's files as the server finds them: the page itself at "/", its files under /static/,
// nothing else, and no file that points outside the page for its scripts.
#include <gtest/gtest.h>

#include <regex>

#include "console/WebPage.h"

namespace console {
namespace {

TEST(WebPage, FindsThePageAndItsFilesOnly)
{
    struct Case {
        const char* path;
        bool found;
        const char* type;
    };
    const Case cases[] = {
        {"/", true, "text/html; charset=utf-8"},
        {"/index.html", true, "text/html; charset=utf-8"},
        {"/static/app.js", true, "text/javascript; charset=utf-8"},
        {"/static/chart.min.js", true, "text/javascript; charset=utf-8"},
        {"/static/app.css", true, "text/css; charset=utf-8"},
        {"/static/favicon.svg", true, "image/svg+xml"},
        {"/static/index.html", false, ""},
        {"/static/", false, ""},
        {"/static/../app.js", false, ""},
        {"/static/app.js/", false, ""},
        {"/app.js", false, ""},
        {"/static/APP.JS", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string body, type;
        EXPECT_EQ(FindPageFile(c.path, body, type), c.found) << c.path;
        if (c.found) {
            EXPECT_EQ(type, c.type) << c.path;
            EXPECT_FALSE(body.empty()) << c.path;
        }
    }
}

TEST(WebPage, ThePageLoadsOnlyItsOwnFilesAndHasNoInlineScriptOrStyle)
{
    std::string html, type;
    ASSERT_TRUE(FindPageFile("/", html, type));
    // Every script and stylesheet it names is one of its own files.
    const std::regex reference(R"re((?:src|href)="([^"]*)")re");
    int references = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
        const std::string target = (*it)[1];
        std::string body, t;
        EXPECT_TRUE(FindPageFile(target, body, t)) << target;
        ++references;
    }
    EXPECT_GE(references, 4);
    // The policy allows no inline script or style: the page must not need one.
    EXPECT_EQ(std::regex_search(html, std::regex(R"(<script(?![^>]*\bsrc=)[^>]*>)")), false);
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(html.find(" style="), std::string::npos);
    EXPECT_EQ(html.find(" on"), std::string::npos);  // no inline event handlers
}

}  // namespace
}  // namespace console
