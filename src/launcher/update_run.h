#pragma once
// The update run: one start of the launcher, from the banner to the start of
// the game.

#include <string_view>

#include "base/error.h"
#include "metadata/manifest.h"

namespace virelune {

// The setup archive to install on this platform: its URL and its version,
// and the manifest entry type they come from ("setup_mac" or "setup").
struct SetupChoice {
  std::string url;
  std::string version;
  std::string_view entryType;
};

// The macOS pair whenever its URL is not blank (even with a blank version),
// otherwise the generic pair. Both texts are taken as they stand.
SetupChoice pickSetup(const manifest& m);

// Performs one update run against the manifest at `manifestURL`: creates the
// support root and locks it for the rest of the run (when another launcher
// holds the lock, says so and waits for it), reads the version record,
// fetches the manifest, installs each out-of-date component in the order
// setup, audio, game, writes the record and starts the game. Without a
// manifest it starts the installed game, if any. Writes its own console
// lines; the first error ends the run and comes back unchanged.
Result<void> run(std::string_view manifestURL);

}  // namespace virelune
