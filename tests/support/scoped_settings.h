#pragma once
// Process-wide settings that a test changes for its own duration and puts
// back when it ends: an environment variable, the file-creation mask, the
// working folder. Tests run one at a time in one process, so the change is
// seen by the code under test and by nothing else.

#include <sys/types.h>

#include <optional>
#include <string>

namespace virelune::testing {

// Sets (or, with nullopt, unsets) one environment variable.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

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
