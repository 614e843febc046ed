#include "publish/minisign_signer.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace virelune {

Result<void> signWithMinisign(std::string_view file, std::string_view secretKeyFile) {
  std::vector<std::string> args = {"minisign", "-S", "-s", std::string(secretKeyFile), "-m", std::string(file)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int rc = ::posix_spawnp(&pid, "minisign", nullptr, nullptr, argv.data(), environ); rc != 0) {
    return fail("minisign: cannot start it (" + std::string(std::strerror(rc)) + "); is it on PATH?");
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("minisign: " + std::string(std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail("minisign: failed with exit status " + std::to_string(WEXITSTATUS(status)));
  return fail("minisign: ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace virelune
