#pragma once
// Release folders as a publisher's build leaves them, and a description of a
// folder tree by what an install must keep: each entry's type, a file's
// bytes and execute bit, a link's target. Used to compare a release with
// what its archives unpack to, and with what a launcher installed.

#include <map>
#include <string>
#include <string_view>

namespace virelune::testing {

// Relative path (folders with a trailing "/") to "dir", "file <bytes>" or
// "program <bytes>" (any execute bit; bytes beyond 80 as their size and
// SHA-256), "link -> <target>"; links are never
// followed. Paths whose first component is in `skip` are left out.
using TreeListing = std::map<std::string, std::string>;
TreeListing listRelease(const std::string& root, std::initializer_list<std::string_view> skip = {});

// Writes a release tagged `tag` into `dir`: Virelune.app (Info.plist, the
// program Contents/MacOS/Virelune, a helper script, a framework with its
// Versions/Current and top-level links), Audio (two
// files in folders) and Game.rgssad (`game`, when not empty). The same tag
// always gives the same bytes.
void writeRelease(const std::string& dir, std::string_view tag, std::string_view game);

// A data archive of the kind games ship: records and text, about 300 KiB,
// the same for a given `seed`; `changed` applies a few scattered edits.
std::string sampleArchive(unsigned seed);
std::string editedArchive(std::string data);

// Writes `content` at `path`, making its folders, with `mode`.
void writeFileAt(const std::string& path, std::string_view content, unsigned mode = 0644);

}  // namespace virelune::testing
