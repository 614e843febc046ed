#include "support/small_disk.h"

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif
#include <unistd.h>

#include "support/forked_child.h"

namespace virelune::testing {

Result<int> onSmallDisk(const std::string& folder, const std::string& options, const std::function<int()>& body) {
  return forkedStatus([&] {
    (void)::alarm(20);
#ifdef __linux__
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return cannotMountSmallDisk;
    }
    return body();
#else
    (void)folder;
    (void)options;
    (void)body;
    return cannotMountSmallDisk;
#endif
  });
}

}  // namespace virelune::testing
