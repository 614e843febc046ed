/*
 * Each guard applies its change on construction and keeps the old value for its destructor, so
 * nested guards must end in reverse order.
 */
#include "support/scoped_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace virelune::testing {

ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(previous_); }

ScopedCwd::ScopedCwd(const std::string& path) {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) {
    ADD_FAILURE() << "cannot read the working folder";
    return;
  }
  previous_ = buffer;
  if (::chdir(path.c_str()) != 0) ADD_FAILURE() << "cannot change to " << path;
}

ScopedCwd::~ScopedCwd() {
  // An empty value means the old folder could not be read and nothing was changed.
  if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
    ADD_FAILURE() << "cannot change back to " << previous_;
  }
}

}  // namespace virelune::testing
