#pragma once
// Captures what is written to file descriptor 1 while a piece of code runs.
// The launcher writes its console lines straight to that descriptor, so
// progress output can be compared byte for byte only below stdio.

#include <functional>
#include <string>

namespace virelune::testing {

// Runs `body` with standard output sent to a temporary file and returns
// everything written to it; standard output is restored afterwards.
std::string captureStdout(const std::function<void()>& body);

}  // namespace virelune::testing
