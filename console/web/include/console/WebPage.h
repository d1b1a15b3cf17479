// The web page's files, built into the binary.
#pragma once

#include <string>

namespace console {

// The file a page path names: "/" is the page itself, "/static/NAME" one of its files. false for
// a path the page does not have. contentType is set for a file found.
bool FindPageFile(const std::string& path, std::string& body, std::string& contentType);

}  // namespace console
