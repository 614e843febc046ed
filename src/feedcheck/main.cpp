// The publisher's feed check: virelune-feed-check [--json] [MANIFEST_URL].
// Tries a patch feed with the launcher's own code in a temporary folder of
// its own, which it removes at the end, also after Ctrl-C, SIGTERM or SIGHUP.
// The exit status is 0 when nothing failed, 1 otherwise, 2 for a usage error.

#include <signal.h>

#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/console.h"
#include "base/file_system.h"
#include "base/standard_descriptors.h"
#include "feedcheck/feed_check.h"
#include "feedcheck/report_format.h"
#include "launcher/build_config.h"

namespace {

using namespace virelune;

constexpr std::string_view usage =
    "usage: virelune-feed-check [--json] [MANIFEST_URL]\n"
    "Fetches a patch manifest as the launcher does (by default the launcher's own,\n"
    "built in), downloads every component it offers into a temporary folder and\n"
    "tries it as a launcher run would. Prints a verdict per component (FAIL, WARN or\n"
    "OK) and a summary; --json prints them as one JSON document instead, with the\n"
    "progress on standard error. Exit status: 0 when nothing failed, 1 otherwise,\n"
    "2 for a usage error.\n";

// Raised by the handler of the stop signals; the download, the extraction and
// the folder walks look at it as they go. A signal handler can reach nothing
// else, which is why this one flag lives at file scope.
CancelFlag stopRequested{false};

void requestStop(int) { stopRequested.store(true); }

// Ctrl-C, SIGTERM (a pipeline's timeout, a shutdown) and SIGHUP (a closed
// terminal) all ask for the same clean stop, however often they come: the
// check ends its work and main removes the temporary folder, which may hold a
// whole unpacked archive, before the process ends. A signal that ended the
// process at once would leave that folder behind. No SA_RESTART: a waiting
// system call returns, so the flag is seen without delay.
void catchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
}

struct Arguments {
  bool json = false;
  bool help = false;
  std::string manifestURL;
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
  catchStopSignals();
  const ConsoleSink progress = args->json ? writeConsoleError : writeConsole;

  Result<std::string> workDir = makeTempDir("virelune-feed-check.");
  if (!workDir) {
    writeConsoleError("virelune-feed-check: " + workDir.error().message + "\n");
    return 1;
  }
  const FeedReport report = checkFeed(args->manifestURL, *workDir, {progress, &stopRequested});
  if (auto removed = removeTree(*workDir); !removed) {
    writeConsoleError("virelune-feed-check: " + removed.error().message + "\n");
  }
  writeConsole(args->json ? reportJson(report) : reportText(report));
  return report.verdict() == Verdict::fail ? 1 : 0;
}
