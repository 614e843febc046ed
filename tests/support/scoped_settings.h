#pragma once
// Process-wide settings that a test changes for its own duration and puts
// back when it ends: the file-creation mask and the working folder (for
// environment variables see env_guard.h). Tests run one at a time in one
// process, so the change is seen by the code under test and nothing else.

#include <sys/types.h>

#include <string>

namespace virelune::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Changes the working folder; fails the current test when it cannot.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& path);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string previous_;
};

}  // namespace virelune::testing
