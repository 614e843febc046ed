#pragma once
// The publisher's feed check: a manifest and the components it offers, tried
// with the launcher's own code, without touching any installation.

#include <span>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/console.h"
#include "feedcheck/feed_report.h"
#include "feedcheck/local_feed.h"
#include "metadata/manifest_signature.h"

namespace virelune {

struct FeedCheckOptions {
  // Where the check's progress lines and the downloads' progress go.
  ConsoleSink progress = writeConsole;
  // Set (by a signal handler) to stop the check as soon as it can; nothing
  // more is downloaded or extracted once it is.
  const CancelFlag* cancel = nullptr;
  // The keys the manifest must be signed with, as a launcher built with them
  // requires. None: the feed is checked as unsigned, and no signature is
  // fetched, as such a launcher fetches none.
  std::span<const FeedPublicKey> keys = {};
  // The data archive of the version a patch applies to: each game_patch
  // line's patch is applied to it as a launcher applies it. Empty: patches
  // are downloaded and their frames read, but not applied.
  std::string_view reference = {};
  // A folder that stands for the feed before it is uploaded: every URL under
  // its base URL is read from the folder instead of fetched (and any other
  // URL fails its line). None: everything is fetched.
  const LocalFeed* local = nullptr;
};

// Fetches the manifest at `manifestURL` as the launcher does, notes what the
// launcher reads from it and what it ignores, checks its signature when
// `options.keys` has any (with no rollback floor: the check keeps no
// timestamp of its own and reads no player's), then downloads each component
// that a launcher run would install, compares it with its pin, and tries it
// as the run would, and each patch a game_patch line offers (its pin, its
// frame, and with `options.reference` its result). Every file is written
// below `workDir`, an empty folder
// that the caller owns and removes; the check removes each component's files
// once it is done with it.
FeedReport checkFeed(std::string_view manifestURL, std::string_view workDir, const FeedCheckOptions& options);

}  // namespace virelune
