#pragma once
// Status queries for tests, in two kinds whose names say which: one follows
// a symbolic link to what it names, the other looks at the entry itself.
// Which one a test asks matters wherever a link may stand at the path.

#include <sys/types.h>

#include <string>

namespace virelune::testing {

// The permission bits of what `path` names, links followed; -1 when that
// cannot be queried (missing, or a dangling link).
int modeFollowingLinks(const std::string& path);
// The permission bits of the entry at `path` itself, a link not followed;
// -1 when there is none.
int modeNotFollowingLinks(const std::string& path);

// The inode number of what `path` names, links followed; 0 when that cannot
// be queried.
ino_t inodeFollowingLinks(const std::string& path);
// The inode number of the entry at `path` itself; 0 when there is none.
ino_t inodeNotFollowingLinks(const std::string& path);

}  // namespace virelune::testing
