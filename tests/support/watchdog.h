#pragma once
// A watchdog for a test that could hang on what it plants (a FIFO opened
// for reading or writing waits for the other end for ever): once armed, the
// whole test process ends with SIGALRM after `seconds`, so a hang is a
// failed run instead of a stuck one. Dropping it disarms it.

#include <unistd.h>

namespace virelune::testing {

class Watchdog {
 public:
  explicit Watchdog(unsigned seconds) { (void)::alarm(seconds); }
  ~Watchdog() { (void)::alarm(0); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

}  // namespace virelune::testing
