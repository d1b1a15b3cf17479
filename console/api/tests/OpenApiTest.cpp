// The OpenAPI file in the repository against the routes the server really has, both ways: a
// route the file does not describe, or a description of a route the server does not have, fails.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "console/ApiServer.h"

namespace console {
namespace {

using nlohmann::json;

// Does not throw on a missing or broken file: the empty or invalid text parses to a discarded
// value, which the test's is_object check then reports.
json LoadSpecFile()
{
    std::ifstream in(CONSOLE_OPENAPI_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
}

std::string Upper(std::string s)
{
    // Passing a negative char to toupper is undefined, so each one goes through unsigned char
    // first.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(OpenApi, DescribesExactlyTheServersRoutes)
{
    const json doc = LoadSpecFile();
    // These three checks are ASSERTs because everything after them indexes into the document.
    ASSERT_TRUE(doc.is_object()) << "cannot read " << CONSOLE_OPENAPI_FILE;
    ASSERT_EQ(doc.value("openapi", "").rfind("3.0", 0), 0u);
    ASSERT_TRUE(doc["paths"].is_object());

    std::set<std::string> described, open;
    std::map<std::string, std::set<std::string>> describedQuery;
    for (const auto& [path, item] : doc["paths"].items()) {
        for (const auto& [method, operation] : item.items()) {
            // These keys of a path item are not HTTP methods and would otherwise be taken for
            // routes.
            if (method == "parameters" || method == "summary" || method == "description") continue;
            // Builds the same form as the server's side below: "get" under /x becomes "GET /x".
            const std::string key = Upper(method) + " " + path;
            described.insert(key);
            // An empty security list is how the file says a route is open to anyone.
            if (operation.contains("security") && operation["security"].empty()) open.insert(key);
            EXPECT_TRUE(operation.contains("responses")) << key;
            // Creates the entry even for a route without query parameters, so an empty set is
            // there to compare.
            auto& query = describedQuery[key];
            // Parameters may be declared on the operation or shared by the whole path, and both
            // places count.
            for (const auto* params : {&operation, &item})
                if (params->contains("parameters"))
                    for (const auto& p : (*params)["parameters"])
                        if (p.value("in", "") == "query") query.insert(p.value("name", ""));
            if (path.find("{id}") != std::string::npos) {
                bool declared = false;
                for (const auto* params : {&operation, &item})
                    if (params->contains("parameters"))
                        for (const auto& p : (*params)["parameters"])
                            declared =
                                declared || (p.value("name", "") == "id" && p.value("in", "") == "path");
                EXPECT_TRUE(declared) << key << " does not declare its id";
            }
        }
    }

    std::set<std::string> served, servedOpen;
    for (const auto& route : ApiServer::Routes()) {
        served.insert(route.method + " " + route.pattern);
        // As a set, the order in which a route lists its parameters does not matter.
        const std::set<std::string> query(route.query.begin(), route.query.end());
        // Indexing a route the file lacks yields an empty set, so the missing description itself
        // is reported by the loop over served.
        EXPECT_EQ(describedQuery[route.method + " " + route.pattern], query)
            << "query parameters of " << route.method << " " << route.pattern;
        if (!route.authenticated) servedOpen.insert(route.method + " " + route.pattern);
    }
    for (const auto& key : served) EXPECT_TRUE(described.count(key)) << "not in the OpenAPI file: " << key;
    for (const auto& key : described) EXPECT_TRUE(served.count(key)) << "the server has no route " << key;
    // Comparing whole sets catches both mistakes: a protected route described as open, and an open
    // one described as protected.
    EXPECT_EQ(open, servedOpen) << "the file and the server disagree on which routes need no credentials";
    EXPECT_TRUE(doc["components"]["securitySchemes"].contains("session"));
    EXPECT_TRUE(doc["components"]["securitySchemes"].contains("apiKey"));
}

}  // namespace
}  // namespace console
