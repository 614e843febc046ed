#pragma once
// Folder trees for tests, written and read back in one compact text form, so
// that a test can state a whole tree before and after the code under test in
// a few readable lines.

#include <sys/types.h>

#include <string>
#include <vector>

namespace virelune::testing {

// Creates each entry below `root`, in order, making missing parent folders
// (0755 before the umask) on the way:
//   "a/b/"          a folder
//   "a/f=text"      a regular file holding "text" ("a/f" alone: empty)
//   "a/l->target"   a symbolic link to "target", taken as it stands
// Whichever of "=" and "->" comes first decides between a file and a link;
// only an entry with neither is a folder by its final "/".
// Fails the current test when an entry cannot be made.
void makeTree(const std::string& root, const std::vector<std::string>& entries);

// `tree` with `more` appended: a table's variant of a shared starting tree.
std::vector<std::string> plus(std::vector<std::string> tree, const std::vector<std::string>& more);

// Every entry below `root` (not `root` itself), depth first in ascending
// byte order of names, each folder's entries right after it, links never
// followed; one line per entry:
//   "a/ 755"                 a folder and its permission bits
//   "a/f 644 \"text\""       a regular file, its bits and its content (bytes
//                            outside printable ASCII as \xNN)
//   "a/l -> target"          a link and its target
//   "a/p other"              anything else
// Each line ends with "\n". A `root` that is not a folder gives "(no folder)\n".
std::string listTree(const std::string& root);

// `listing` (listTree's) without the lines of the kept indexes (files named
// "*.index"), for a test about everything else an update leaves; the kept
// indexes have tests of their own.
std::string withoutKeptIndexes(const std::string& listing);

// The permission bits of `mode` in octal, at least `digits` wide ("755",
// or "0755" with 4).
std::string permissionBits(mode_t mode, int digits = 3);

// The target text of the link at `path`; "" when it cannot be read.
std::string linkTarget(const std::string& path);

}  // namespace virelune::testing
