#include "support/feed_signer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace virelune::testing {

void runMinisign(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv = {VIRELUNE_MINISIGN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("minisign failed: " + readFile(log));
  }
}

FeedSigner::FeedSigner() : secretKeyFile_(dir_ / "minisign.key") {
  const std::string publicKeyFile = dir_ / "minisign.pub";
  runMinisign({"-G", "-W", "-p", publicKeyFile, "-s", secretKeyFile_}, dir_ / "keygen.log");
  // The file's second line; the first is an untrusted comment that ends
  // with the key id.
  const std::string text = readFile(publicKeyFile);
  const std::size_t start = text.find('\n') + 1;
  publicKeyLine_ = text.substr(start, text.find('\n', start) - start);
  const std::size_t idStart = text.rfind(' ', start - 1) + 1;
  keyId_ = text.substr(idStart, start - 1 - idStart);
}

FeedSigner::FeedSigner(std::string secretKeyFile) : secretKeyFile_(std::move(secretKeyFile)) {}

std::string FeedSigner::sign(std::string_view content, const SignOptions& options) const {
  const std::string file = dir_ / options.fileName;
  const std::string signature = dir_ / "signed.minisig";
  writeFile(file, content);
  std::vector<std::string> args = {"-S", "-s", secretKeyFile_, "-m", file, "-x", signature};
  if (options.legacy) args.push_back("-l");
  if (options.trustedComment) {
    args.push_back("-t");
    args.push_back(*options.trustedComment);
  }
  runMinisign(args, dir_ / "sign.log");
  return readFile(signature);
}

}  // namespace virelune::testing
