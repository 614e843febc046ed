#include "sandbox.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/file_system.h"

namespace virelune::fuzzing {
namespace {

std::string makeSandbox() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/virelune-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

void removeSandbox() { (void)removeTree(sandbox()); }

}  // namespace

const std::string& sandbox() {
  // libFuzzer calls the harness from one thread; the folder lives as long as
  // the process, like libFuzzer's own state. Its name is never freed, so the
  // removal at exit can still read it after static objects are gone.
  static const std::string* const path = [] {
    auto* made = new std::string(makeSandbox());
    std::atexit(removeSandbox);
    return made;
  }();
  return *path;
}

void writeInput(const std::string& path, std::string_view data) {
  Result<FileHandle> file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  check(file.has_value(), "the input file can be created");
  check(writeAll(*file, data).has_value(), "the input file can be written");
  check(closeFile(*file).has_value(), "the input file can be closed");
}

int lowestFreeDescriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "/dev/null can be opened");
  ::close(fd);
  return fd;
}

void check(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "oracle failed: %.*s\n", static_cast<int>(what.size()), what.data());
  // abort() skips the removal registered with atexit, and a finding's tree
  // can be large; libFuzzer saves the input from its own copy, not from here.
  removeSandbox();
  std::abort();
}

}  // namespace virelune::fuzzing
