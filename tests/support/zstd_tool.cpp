#include "support/zstd_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/run_tool.h"

namespace virelune::testing {
namespace {

// The standard input a run of the tool reads from, closed after it.
struct FileHandleOwner {
  explicit FileHandleOwner(int descriptor) : fd(descriptor) {}
  ~FileHandleOwner() {
    if (fd >= 0) ::close(fd);
  }
  FileHandleOwner(const FileHandleOwner&) = delete;
  FileHandleOwner& operator=(const FileHandleOwner&) = delete;
  int fd;
};

}  // namespace

void runZstd(const std::vector<std::string>& args, const std::string& log, const std::string& input,
             const std::string& output) {
  FileHandleOwner in(input.empty() ? -1 : ::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.empty() && in.fd < 0) throw std::runtime_error("open " + input + ": " + std::strerror(errno));
  runTool(VIRELUNE_ZSTD, args, log, in.fd, output);
}

void makeZstdPatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                   const std::vector<std::string>& extra) {
  // -f: an existing patch is replaced, and the tool never stops to ask.
  std::vector<std::string> args = {"-q", "-f", "--patch-from=" + oldPath, newPath, "--long=31", "-19", "-o", patchPath};
  args.insert(args.end(), extra.begin(), extra.end());
  runZstd(args, patchPath + ".log");
}

}  // namespace virelune::testing
