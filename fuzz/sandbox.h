#pragma once
// Helpers the harnesses share: a folder of their own on a memory file system,
// where inputs are written as files, and a check that fails the run.

#include <string>
#include <string_view>

namespace virelune::fuzzing {

// A fresh folder for this process, on a memory file system where there is one
// (/dev/shm), removed with everything in it when the process exits and when a
// check fails. A crash that a sanitizer or libFuzzer itself reports ends the
// process without either and leaves it. The same folder for every call.
const std::string& sandbox();

// Writes `data` to `path`, replacing what was there; aborts on failure.
void writeInput(const std::string& path, std::string_view data);

// The lowest descriptor number free now. A descriptor left open by a run
// takes the lowest free number, so the number rises after a leak.
int lowestFreeDescriptor();

// Reports `what`, removes the sandbox and aborts when `holds` is false:
// libFuzzer saves the input as a finding.
void check(bool holds, std::string_view what);

}  // namespace virelune::fuzzing
