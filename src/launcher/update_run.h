#pragma once
// The update run: one start of the launcher, from the banner to the start of
// the game.

#include <span>
#include <string_view>

#include "base/error.h"
#include "base/flush_sink.h"
#include "metadata/manifest.h"
#include "metadata/manifest_fetch.h"
#include "metadata/manifest_signature.h"

namespace virelune {

// Performs one update run against the manifest at `manifestURL`: creates the
// support root and locks it for the rest of the run (when another launcher
// holds the lock, says so and waits for it), reads the version record,
// fetches the manifest, installs each out-of-date component in the order
// setup, audio, game, writes the record and starts the game. Without a
// manifest it starts the installed game, if any. Writes its own console
// lines; the first error ends the run and comes back unchanged.
//
// With `feedKeys`, the manifest counts as fetched only with a valid signature
// by one of them (see fetchManifest; the newest accepted timestamp is kept in
// "manifest-timestamp.txt" in the support root), and each component the run
// is to install (after a due setup update, the audio pack and data archive
// too) must carry a pin on its line: one without fails with "<entry type>: no
// sha256 pin in the signed manifest" before any component's console line and
// before any download of the run. Every pin present is verified, with or
// without keys.
Result<void> run(std::string_view manifestURL, std::span<const FeedPublicKey> feedKeys);

// run with every flush and barrier of its updates and of the record handed to
// `flushes`: the disk's own sink for a player, a recording one in a test.
Result<void> run(std::string_view manifestURL, std::span<const FeedPublicKey> feedKeys, FlushSink& flushes);

}  // namespace virelune
