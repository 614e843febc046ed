#include "support/feed_signer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/run_tool.h"

namespace virelune::testing {

void runMinisign(const std::vector<std::string>& args, const std::string& log, int input) {
  runTool(VIRELUNE_MINISIGN, args, log, input);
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

std::string FeedSigner::sign(const std::function<std::string()>& next, const SignOptions& options) const {
  const std::string signature = dir_ / "signed.minisig";
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);
  // minisign reads its standard input as the file; the prehashed form it
  // signs by default is hashed as it is read, so the pipe can carry any
  // amount. The content goes in from a thread of its own while minisign
  // runs; should minisign stop reading, the write fails instead of raising
  // SIGPIPE, which that thread blocks.
  std::thread feeder([&next, fd = pipeFds[1]] {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (std::string part = next(); !part.empty(); part = next()) {
      std::string_view rest = part;
      while (!rest.empty()) {
        const ssize_t wrote = ::write(fd, rest.data(), rest.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
          ::close(fd);
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(wrote));
      }
    }
    ::close(fd);
  });
  std::vector<std::string> args = {"-S", "-s", secretKeyFile_, "-m", "/dev/stdin", "-x", signature};
  if (options.trustedComment) {
    args.push_back("-t");
    args.push_back(*options.trustedComment);
  }
  try {
    runMinisign(args, dir_ / "sign.log", pipeFds[0]);
  } catch (...) {
    ::close(pipeFds[0]);
    feeder.join();
    throw;
  }
  ::close(pipeFds[0]);
  feeder.join();
  return readFile(signature);
}

}  // namespace virelune::testing
