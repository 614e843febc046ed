// The launcher's entry point. Until the update run lands, it prints what the
// build was configured with.

#include <string>

#include "base/console.h"
#include "launcher/build_config.h"

int main() {
  using namespace virelune;
  writeConsole("Virelune Launcher\n");
  writeConsole("Patch manifest: " + std::string(manifestURL()) + "\n");
  return 0;
}
