// The launcher's entry point: one update run, then the exit status. It takes
// no arguments and reads no configuration; the manifest URL and the feed's
// public keys are fixed at build time.

#include <string>
#include <vector>

#include "base/console.h"
#include "base/standard_descriptors.h"
#include "base/text.h"
#include "launcher/build_config.h"
#include "launcher/update_run.h"
#include "metadata/manifest_signature.h"

int main() {
  using namespace virelune;
  // The standard descriptors come first, before anything is opened: a file
  // or socket of ours must never take the number of a closed one and receive
  // console text.
  Result<void> done = openStandardDescriptors();
  if (done) {
    const Result<std::vector<FeedPublicKey>> keys = builtInFeedKeys();
    done = keys ? run(manifestURL(), *keys) : Result<void>(std::unexpected(keys.error()));
  }
  if (!done) {
    // The one line that carries text from outside (a server's reason phrase,
    // a URL, an archive's entry name, a path): shown so that none of its
    // bytes can act on the player's terminal.
    writeConsole("Launcher error: " + consoleText(done.error().message) + "\n");
    return 1;
  }
  // The game was started; it is not waited for.
  return 0;
}
