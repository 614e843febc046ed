#pragma once
// A small disk for a test: a tmpfs with limits of the test's choosing,
// mounted over a folder in a mount namespace of a forked child's own, so
// that running out of room or of file entries is a real fault of the file
// system and never touches the machine's own disks.

#include <functional>
#include <string>

#include "base/error.h"

namespace virelune::testing {

// The exit status a child gives when it cannot mount the small disk (no
// right to make a mount namespace): the test then skips.
inline constexpr int cannotMountSmallDisk = 97;

// Forks a child that mounts a tmpfs with `options` (for example "size=1m" or
// "nr_inodes=3") over the existing folder `folder`, then ends with
// _exit(body()). Returns the child's wait status (see forkedStatus). The
// child is killed by SIGALRM after 20 seconds, so a body that would block
// ends the test instead of hanging it.
Result<int> onSmallDisk(const std::string& folder, const std::string& options, const std::function<int()>& body);

}  // namespace virelune::testing
