// The publisher's release tool: virelune-publish --release DIR --base-url URL
// --out DIR [--setup-version V] [--audio-version V] [--game-version V]
// [--previous DIR] [--sign SECRET_KEY_FILE] [--public-key FILE] [--check].
// The exit status is 0 on success, 1 when --check finds a failure, 2 for a
// refusal or a usage error.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/console.h"
#include "base/standard_descriptors.h"
#include "base/stop_signals.h"
#include "publish/publish_run.h"

namespace {

using namespace virelune;

// Raised by the handler of the stop signals; the run looks at it between
// its steps and pieces. A signal handler can reach nothing else, which is
// why this one flag lives at file scope.
CancelFlag stopRequested{false};

void requestStop(int) { stopRequested.store(true); }

constexpr std::string_view usage =
    "usage: virelune-publish --release DIR --base-url URL --out DIR\n"
    "                        [--setup-version V] [--audio-version V] [--game-version V]\n"
    "                        [--previous DIR] [--sign SECRET_KEY_FILE] [--public-key FILE] [--check]\n"
    "Makes DIR of --release (Virelune.app/, Audio/, Game.rgssad, any of them, each\n"
    "with its version) into the tree to upload to --base-url (https, ending in /):\n"
    "the archives, the manifest with their pins and sizes, a patch of the data\n"
    "archive against --previous (the tree of the release before, whose other\n"
    "components are carried over), and with --sign the manifest's signature, made\n"
    "by minisign. --out must be empty or absent. --check then checks the tree as\n"
    "the feed check does, the signature with --public-key (a minisign .pub file).\n"
    "SOURCE_DATE_EPOCH, when set, is the archives' time.\n"
    "Exit status: 0 on success, 1 when --check fails, 2 for a refusal or a usage error.\n";

struct Arguments {
  PublishOptions options;
  bool help = false;
};

Result<Arguments> parseArguments(int argc, char** argv) {
  Arguments args;
  PublishOptions& o = args.options;
  bool haveRelease = false, haveBase = false, haveOut = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> Result<std::string> {
      if (i + 1 == argc) return fail(std::string(arg) + " needs a value");
      return std::string(argv[++i]);
    };
    std::string* into = nullptr;
    std::optional<std::string>* optionalInto = nullptr;
    bool* seen = nullptr;
    if (arg == "--help") {
      args.help = true;
      continue;
    } else if (arg == "--check") {
      o.check = true;
      continue;
    } else if (arg == "--release") {
      into = &o.release;
      seen = &haveRelease;
    } else if (arg == "--base-url") {
      into = &o.baseURL;
      seen = &haveBase;
    } else if (arg == "--out") {
      into = &o.out;
      seen = &haveOut;
    } else if (arg == "--previous") {
      into = &o.previous;
    } else if (arg == "--sign") {
      into = &o.secretKey;
    } else if (arg == "--public-key") {
      into = &o.publicKey;
    } else if (arg == "--setup-version") {
      optionalInto = &o.setupVersion;
    } else if (arg == "--audio-version") {
      optionalInto = &o.audioVersion;
    } else if (arg == "--game-version") {
      optionalInto = &o.gameVersion;
    } else {
      return fail(arg.starts_with("-") ? "unknown option " + std::string(arg)
                                       : "unexpected argument " + std::string(arg));
    }
    Result<std::string> given = value();
    if (!given) return std::unexpected(given.error());
    if (into) {
      *into = std::move(*given);
      if (seen) *seen = true;
    } else {
      *optionalInto = std::move(*given);
    }
  }
  if (args.help) return args;
  if (!haveRelease || !haveBase || !haveOut) return fail("--release, --base-url and --out are needed");
  if (o.release.empty() || o.out.empty()) return fail("--release and --out need a folder");
  if (!o.publicKey.empty() && !o.check) return fail("--public-key is for --check");
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  if (!openStandardDescriptors()) return 2;
  // A closed pipe on our output must not end the run half-way.
  ::signal(SIGPIPE, SIG_IGN);
  Result<Arguments> args = parseArguments(argc, argv);
  if (!args) {
    writeConsoleError("virelune-publish: " + args.error().message + "\n" + std::string(usage));
    return 2;
  }
  if (args->help) {
    writeConsole(usage);
    return 0;
  }
  // The run then removes what it wrote under temporary names, so `--out` is
  // as it was and can be used again; minisign, in the same process group,
  // gets Ctrl-C too.
  onStopSignals(requestStop);
  PublishOptions& options = args->options;
  options.cancel = &stopRequested;
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) options.sourceDateEpoch = epoch;
  options.now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  options.threads = std::max(1u, std::thread::hardware_concurrency());
  Result<PublishOutcome> outcome = publishRelease(options);
  if (!outcome) {
    writeConsoleError("virelune-publish: " + outcome.error().message + "\n");
    return 2;
  }
  return outcome->checkFailed ? 1 : 0;
}
