#pragma once
// A stand-in for the system's `open` command: a shell script named "open"
// that, when started, writes down how it was started and exits. Tests put its
// folder on a private PATH and read the record back.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace virelune::testing {

// The environment variable whose value the fake records, so a test can tell
// that the child got the environment as it was at the start.
inline constexpr const char* fakeOpenProbeVariable = "VIRELUNE_FAKE_OPEN_PROBE";

// What the fake saw. A script cannot see its own argv[0] (the system puts
// the script's path there), so `program` is the path it was started through.
struct OpenRecord {
  pid_t pid = 0;
  std::string program;
  std::vector<std::string> args;  // the arguments after the program
  std::string stdinTarget;        // what descriptors 0, 1 and 2 lead to
  std::string stdoutTarget;
  std::string stderrTarget;
  std::string cwd;    // the working folder, links resolved
  std::string probe;  // the probe variable's value, "<unset>" when unset
};

// Writes the fake as `folder`/open (mode 0755), recording into `recordPath`.
// With a `gatePath`, the fake first waits until something exists there (for
// at most half a minute), so a test can hold it back while it looks.
void writeFakeOpen(const std::string& folder, const std::string& recordPath, const std::string& gatePath = "");

// Waits for the record to appear, up to `deadline`, then reads it and reaps
// the fake's process if it is a child of this one. nullopt (and a test
// failure) when no record came.
std::optional<OpenRecord> waitForRecord(const std::string& recordPath,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace virelune::testing
