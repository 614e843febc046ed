/*
 * Points descriptor 1 at a file in a TempDir with dup2, runs the body, then puts the saved
 * descriptor back and returns what the file holds.
 */
#include "support/stdout_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/scope_guard.h"
#include "support/temp_dir.h"

namespace virelune::testing {

std::string captureStdout(const std::function<void()>& body) {
  TempDir dir;
  const std::string path = dir / "stdout";
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Whatever stdio still holds belongs before the capture, not inside it.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  if (file < 0 || saved < 0 || ::dup2(file, STDOUT_FILENO) < 0) {
    ADD_FAILURE() << "cannot redirect standard output";
    body();
    return {};
  }
  {
    ScopeGuard restore([&] {
      // Text the body left in stdio's buffer must reach the file before descriptor 1 is switched
      // back.
      std::fflush(stdout);
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
      ::close(file);
    });
    body();
  }
  // Read after the guard's scope has ended, since its flush completes the file.
  return readFile(path);
}

}  // namespace virelune::testing
