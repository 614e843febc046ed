// The launcher's entry point: one update run, then the exit status. It takes
// no arguments and reads no configuration; the manifest URL is fixed at build
// time.

#include <string>

#include "base/console.h"
#include "base/standard_descriptors.h"
#include "launcher/build_config.h"
#include "launcher/update_run.h"

int main() {
  using namespace virelune;
  // The standard descriptors come first, before anything is opened: a file
  // or socket of ours must never take the number of a closed one and receive
  // console text.
  Result<void> done = openStandardDescriptors();
  if (done) done = run(manifestURL());
  if (!done) {
    writeConsole("Launcher error: " + done.error().message + "\n");
    return 1;
  }
  // The game was started; it is not waited for.
  return 0;
}
