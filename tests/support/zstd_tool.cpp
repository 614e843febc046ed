#include "support/zstd_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/scope_guard.h"
#include "support/temp_dir.h"

extern char** environ;

namespace virelune::testing {

void runZstd(const std::vector<std::string>& args, const std::string& log, const std::string& input,
             const std::string& output) {
  std::vector<std::string> argv = {VIRELUNE_ZSTD};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  ScopeGuard destroyActions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (output.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("zstd failed: " + readFile(log));
}

void makeZstdPatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                   const std::vector<std::string>& extra) {
  // -f: an existing patch is replaced, and the tool never stops to ask.
  std::vector<std::string> args = {"-q", "-f", "--patch-from=" + oldPath, newPath, "--long=31", "-19", "-o", patchPath};
  args.insert(args.end(), extra.begin(), extra.end());
  runZstd(args, patchPath + ".log");
}

}  // namespace virelune::testing
