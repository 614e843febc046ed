#pragma once
// Runs part of a test in a child process of its own, for what must not
// happen to the test process itself: closing its standard descriptors,
// changing its signal dispositions.

#include <functional>

#include "base/error.h"

namespace virelune::testing {

// Runs `body` in a forked child that ends with _exit(body()), so nothing
// buffered in the test process is written twice, and returns the child's
// wait status. When there is no child to wait for (fork failed) or the wait
// fails for a reason other than a signal, returns why ("fork: <reason>"),
// so the test fails instead of waiting for a child that never was. The test
// process has threads, so `body` may make only calls that are safe after
// fork() there.
Result<int> forkedStatus(const std::function<int()>& body);

}  // namespace virelune::testing
