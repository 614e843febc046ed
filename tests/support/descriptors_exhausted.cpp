#include "support/descriptors_exhausted.h"

#include <fcntl.h>
#include <unistd.h>

namespace virelune::testing {

namespace {

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

DescriptorsExhausted::DescriptorsExhausted(int leaveFree) {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  const int lowest = openNull();
  ::close(lowest);
  struct rlimit lowered = saved_;
  lowered.rlim_cur = static_cast<rlim_t>(lowest) + 8;
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  for (int fd; (fd = openNull()) >= 0;) held_.push_back(fd);
  for (; leaveFree > 0 && !held_.empty(); --leaveFree) {
    ::close(held_.back());
    held_.pop_back();
  }
}

DescriptorsExhausted::~DescriptorsExhausted() {
  for (const int fd : held_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

void DescriptorsExhausted::take() {
  if (const int fd = openNull(); fd >= 0) held_.push_back(fd);
}

}  // namespace virelune::testing
