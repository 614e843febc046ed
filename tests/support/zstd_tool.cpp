#include "support/zstd_tool.h"

#include <fcntl.h>

#include <stdexcept>
#include <utility>

#include "base/file_system.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace virelune::testing {

void runZstd(const std::vector<std::string>& args, const std::string& log, const std::string& input,
             const std::string& output) {
  FileHandle in;
  if (!input.empty()) {
    Result<FileHandle> opened = openFile(input, O_RDONLY, 0);
    if (!opened) throw std::runtime_error(opened.error().message);
    in = std::move(*opened);
  }
  runTool(VIRELUNE_ZSTD, args, log, in.fd(), output);
}

void makeZstdPatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                   const std::vector<std::string>& extra) {
  // -f: an existing patch is replaced, and the tool never stops to ask.
  std::vector<std::string> args = {"-q", "-f", "--patch-from=" + oldPath, newPath, "--long=31", "-19", "-o", patchPath};
  args.insert(args.end(), extra.begin(), extra.end());
  runZstd(args, patchPath + ".log");
}

std::string zstdPatchOf(std::string_view from, std::string_view to, const std::vector<std::string>& extra) {
  TempDir dir;
  writeFile(dir / "old", std::string(from));
  writeFile(dir / "new", std::string(to));
  makeZstdPatch(dir / "old", dir / "new", dir / "patch", extra);
  return readFile(dir / "patch");
}

}  // namespace virelune::testing
