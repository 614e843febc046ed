// The publisher's feed check: virelune-feed-check [--json]
// [--public-key KEY | --public-key-file FILE]... [MANIFEST_URL].
// Tries a patch feed with the launcher's own code in a temporary folder of
// its own, which it removes at the end, also after Ctrl-C, SIGTERM or SIGHUP.
// The exit status is 0 when nothing failed, 1 otherwise, 2 for a usage error.

#include <fcntl.h>
#include <signal.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.h"
#include "base/console.h"
#include "base/file_system.h"
#include "base/standard_descriptors.h"
#include "base/stop_signals.h"
#include "feedcheck/feed_check.h"
#include "feedcheck/report_format.h"
#include "launcher/build_config.h"
#include "metadata/manifest_signature.h"

namespace {

using namespace virelune;

constexpr std::string_view usage =
    "usage: virelune-feed-check [--json] [--public-key KEY | --public-key-file FILE]... [--reference FILE]\n"
    "                           [--local DIR BASE_URL] [MANIFEST_URL]\n"
    "Fetches a patch manifest as the launcher does (by default the launcher's own,\n"
    "built in), checks its signature against the launcher's built-in public keys,\n"
    "downloads every component it offers into a temporary folder, compares it with\n"
    "its sha256 pin and tries it as a launcher run would, the unpacked bundle's\n"
    "seal (Contents/_CodeSignature/CodeResources) included. Prints a verdict per\n"
    "component (FAIL, WARN or OK) and a summary; --json prints them as one JSON\n"
    "document instead, with the progress on standard error. --public-key (the base64\n"
    "line of a minisign.pub) and --public-key-file (a minisign.pub file), each as\n"
    "often as needed, check the signature against those keys instead of the built-in\n"
    "ones. Each game_patch line's patch is downloaded and its frame read; with\n"
    "--reference (the data archive of the version the patch applies to) it is also\n"
    "applied and its result compared with the game line's pin. --local reads every\n"
    "URL under BASE_URL from the file at its path below DIR instead of fetching it\n"
    "(a feed checked before it is uploaded); any other URL fails its line.\n"
    "Exit status: 0 when nothing failed, 1 otherwise, 2 for a usage error.\n";

// Raised by the handler of the stop signals; the download, the extraction and
// the folder walks look at it as they go. A signal handler can reach nothing
// else, which is why this one flag lives at file scope.
CancelFlag stopRequested{false};

void requestStop(int) { stopRequested.store(true); }

#ifdef VIRELUNE_HOLD_CLEAN_UP
// Built into a test's copy of the check only, never into the one that ships.
// The clean-up waits at a FIFO named "hold-clean-up" in the temporary folder
// until a writer has opened it and closed it again, so a test can send a stop
// signal that is sure to arrive while the check cleans up. Without that FIFO
// it waits for nothing. A stop signal interrupts the wait's system calls,
// which then go on waiting.
void holdCleanUp(const std::string& workDir) {
  Result<FileHandle> gate = openFile(workDir + "/hold-clean-up", O_RDONLY | O_CLOEXEC, 0);
  if (!gate) return;
  char byte;
  for (;;) {
    const Result<std::size_t> got = readUpTo(*gate, &byte, 1);
    if (!got || *got == 0) return;
  }
}
#endif

struct Arguments {
  bool json = false;
  bool help = false;
  std::string manifestURL;
  // The keys given on the command line; when there are any, they replace
  // the built-in ones, as a launcher built with just them would check.
  std::vector<FeedPublicKey> keys;
  // The archive patches are applied to; empty when none was given.
  std::string reference;
  // The folder that stands for the feed, with --local.
  std::optional<LocalFeed> local;
};

// The options and the manifest URL; a failure holds what was wrong with them.
Result<Arguments> parseArguments(int argc, char** argv) {
  Arguments args;
  bool haveURL = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg == "--json") {
      args.json = true;
    } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      args.help = true;
    } else if (!optionsEnded && (arg == "--public-key" || arg == "--public-key-file")) {
      if (i + 1 == argc) return fail(std::string(arg) + " needs a value");
      const std::string value = argv[++i];
      Result<FeedPublicKey> key = arg == "--public-key" ? parsePublicKey(value) : readPublicKeyFile(value);
      if (!key) return fail(std::string(arg) + ": " + key.error().message);
      args.keys.push_back(*key);
    } else if (!optionsEnded && arg == "--reference") {
      if (i + 1 == argc) return fail(std::string(arg) + " needs a value");
      args.reference = argv[++i];
    } else if (!optionsEnded && arg == "--local") {
      if (i + 2 >= argc) return fail("--local needs a folder and a base URL");
      args.local = LocalFeed{argv[i + 1], argv[i + 2]};
      i += 2;
    } else if (!optionsEnded && arg.starts_with("-") && arg != "-") {
      return fail("unknown option " + std::string(arg));
    } else if (haveURL) {
      return fail("more than one manifest URL");
    } else {
      args.manifestURL = arg;
      haveURL = true;
    }
  }
  if (!haveURL) args.manifestURL = manifestURL();
  if (args.keys.empty()) {
    Result<std::vector<FeedPublicKey>> builtIn = builtInFeedKeys();
    if (!builtIn) return fail("built-in key: " + builtIn.error().message);
    args.keys = std::move(*builtIn);
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  if (!openStandardDescriptors()) return 1;
  Result<Arguments> args = parseArguments(argc, argv);
  if (!args) {
    writeConsoleError("virelune-feed-check: " + args.error().message + "\n" + std::string(usage));
    return 2;
  }
  if (args->help) {
    writeConsole(usage);
    return 0;
  }
  onStopSignals(requestStop);
  const ConsoleSink progress = args->json ? writeConsoleError : writeConsole;

  Result<std::string> workDir = makeTempDir("virelune-feed-check.");
  if (!workDir) {
    writeConsoleError("virelune-feed-check: " + workDir.error().message + "\n");
    return 1;
  }
  FeedCheckOptions options{progress, &stopRequested, args->keys, args->reference};
  if (args->local) options.local = &*args->local;
  const FeedReport report = checkFeed(args->manifestURL, *workDir, options);
#ifdef VIRELUNE_HOLD_CLEAN_UP
  holdCleanUp(*workDir);
#endif
  if (auto removed = removeTree(*workDir); !removed) {
    writeConsoleError("virelune-feed-check: " + removed.error().message + "\n");
  }
  writeConsole(args->json ? reportJson(report) : reportText(report));
  return report.verdict() == Verdict::fail ? 1 : 0;
}
