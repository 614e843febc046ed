#pragma once
// Makes patches in tests the way a publisher does: with the real `zstd` tool.

#include <string>
#include <string_view>
#include <vector>

namespace virelune::testing {

// Runs zstd with `args`, standard input from the file `input` (the null
// device when empty), standard output into the file `output` (into `log`
// with the errors when empty), the errors into `log`. Throws with the log
// when it does not succeed.
void runZstd(const std::vector<std::string>& args, const std::string& log, const std::string& input = {},
             const std::string& output = {});

// Writes to `patchPath` the patch from `oldPath` to `newPath` as a publisher
// makes it: `zstd --patch-from=OLD NEW --long=31 -19 -o PATCH`, followed by
// `extra` (such as "--no-check"), with the tool's messages in PATCH.log.
// Throws with them when zstd fails.
void makeZstdPatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                   const std::vector<std::string>& extra = {});

// The bytes of the patch from `from` to `to`, made with makeZstdPatch in a
// temporary folder.
std::string zstdPatchOf(std::string_view from, std::string_view to, const std::vector<std::string>& extra = {});

}  // namespace virelune::testing
