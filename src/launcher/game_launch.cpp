#include "launcher/game_launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "launcher/install_layout.h"

// POSIX leaves this declaration to the program: glibc's <unistd.h> makes it
// (with _GNU_SOURCE), macOS's does not.
extern char** environ;

namespace virelune {
namespace {

constexpr std::string_view openCommand = "open";
constexpr std::string_view nullDevice = "/dev/null";

// Errors of the command lookup name the command in quotes:
// exec: "open": executable file not found in $PATH
Error lookupError(std::string_view name, std::string_view reason) {
  std::string message = "exec: \"";
  message.append(name).append("\": ").append(reason);
  return Error{std::move(message)};
}

// A candidate counts when, links followed, it is not a folder and the user
// may execute it. access() is asked rather than the mode bits so that root,
// who may execute anything with at least one execute bit, is judged the way
// the system will judge the start.
bool isExecutableFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The first folder of PATH, in order, that holds an executable `name`. An
// empty entry means the working folder. A match reached through a relative
// entry is refused: the working folder is wherever the player started the
// launcher, and a program planted there must not run in place of the
// system's own.
Result<std::string> findInPath(std::string_view name) {
  const char* value = std::getenv("PATH");
  const std::string_view list = value != nullptr ? value : "";
  // An empty PATH has no entries at all, not one empty entry.
  for (std::size_t start = 0; !list.empty() && start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view folder = list.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) folder = ".";
    std::string candidate = joinPath({folder, name});
    if (!isExecutableFile(candidate)) continue;
    if (candidate.front() != '/') {
      return std::unexpected(lookupError(name, "cannot run executable found relative to current directory"));
    }
    return candidate;
  }
  return std::unexpected(lookupError(name, "executable file not found in $PATH"));
}

// Starts `program` with `args` (args[0] included) and the current
// environment, standard input, output and error on the null device, and does
// not wait for it.
Result<void> startDetached(const std::string& program, std::initializer_list<std::string_view> args) {
  posix_spawn_file_actions_t actions;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return std::unexpected(systemError("exec", program, rc));
  }
  ScopeGuard destroyActions([&] { ::posix_spawn_file_actions_destroy(&actions); });
  const std::string devNull(nullDevice);
  int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, devNull.c_str(), O_RDONLY, 0);
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, devNull.c_str(), O_WRONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (rc != 0) return std::unexpected(systemError("exec", program, rc));

  std::vector<std::string> owned(args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t child;
  rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(systemError("exec", program, rc));
  // The child is left to itself: the launcher exits right after, and the
  // game outlives it.
  return {};
}

}  // namespace

Result<void> launchGame(const InstallLayout& layout) {
  const std::string& appPath = layout.gameApp;
  if (!exists(appPath)) return fail("game app not installed: " + appPath);
  Result<std::string> program = findInPath(openCommand);
  if (!program) return std::unexpected(program.error());
  return startDetached(*program, {openCommand, appPath});
}

}  // namespace virelune
