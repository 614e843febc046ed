#include "base/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace virelune {

Result<void> openStandardDescriptors() {
  constexpr const char* nullDevice = "/dev/null";
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, and every lower standard
    // descriptor is open by now, so this one is `fd` itself. It stays
    // inheritable, as a standard descriptor is.
    if (::open(nullDevice, O_RDWR) < 0) return std::unexpected(systemError("open", nullDevice, errno));
  }
  return {};
}

}  // namespace virelune
