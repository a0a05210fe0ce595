// Local paths as file: URLs, for handing a file or folder to the system's default program.
#pragma once

#include <string>
#include <string_view>

namespace app {

// Backslashes become slashes; "//host/share/x" gets host "host"; any other path is given a leading
// slash when it lacks one (a drive path "C:/x" becomes "/C:/x") and no host. The path is escaped
// as a URL path: "/home/me/a b#1.txt" -> "file:///home/me/a%20b%231.txt".
std::string pathToFileURL(std::string_view path);

}  // namespace app
