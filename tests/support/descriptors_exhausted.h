#pragma once
// Runs a stretch of a test with no file descriptor to spare. Opening a folder
// then fails with "Too many open files" while status queries still succeed:
// the one unreadable folder a test running as root can have.

#include <sys/resource.h>

#include <vector>

namespace virelune::testing {

class DescriptorsExhausted {
 public:
  // Lowers the soft limit a little above the descriptors in use and fills
  // every slot but `leaveFree` of them.
  explicit DescriptorsExhausted(int leaveFree = 0);
  ~DescriptorsExhausted();
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // Uses up one more descriptor, if one is left.
  void take();

 private:
  struct rlimit saved_;
  std::vector<int> held_;
};

}  // namespace virelune::testing
