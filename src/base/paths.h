#pragma once
// Lexical path handling. Paths are byte strings separated by "/"; nothing here
// touches the disk, so every path the launcher uses can be derived and tested
// without a file system.

#include <initializer_list>
#include <string>
#include <string_view>

namespace virelune {

// Cleans `path` lexically: runs of "/" become one, "." components go, each
// ".." goes together with the name before it (when that is a name, not ".."),
// ".." right after a leading "/" goes, a trailing "/" goes, and an empty result
// becomes ".". A relative path that climbs above its start keeps its "..".
std::string cleanPath(std::string_view path);

// Joins the non-empty components with "/" and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> parts);

// The path without its last component, cleaned: "a/b/c" -> "a/b", "a" -> ".",
// "/a" -> "/".
std::string parentPath(std::string_view path);

// The last component: "a/b/c" -> "c", "a/b/" -> "b", "/" -> "/", "" -> ".".
std::string baseName(std::string_view path);

}  // namespace virelune
