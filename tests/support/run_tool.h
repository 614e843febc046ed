#pragma once
// Running a command-line tool of the test machine's (minisign, zstd) to
// make what a test serves, as a publisher makes it.

#include <string>
#include <vector>

namespace virelune::testing {

// Runs `program` with `args` and waits for it: standard input from the
// descriptor `input` (the null device when -1), standard output into the
// file `output` (into `log` with the errors when empty), the errors into
// `log`. Throws with the log when the tool cannot start or fails.
void runTool(const std::string& program, const std::vector<std::string>& args, const std::string& log, int input = -1,
             const std::string& output = {});

}  // namespace virelune::testing
