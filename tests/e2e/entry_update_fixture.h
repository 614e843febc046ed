#pragma once
// The stage for the end-to-end tests of updates that fetch only what
// changed: releases of the sample game whose entries are large enough that
// each one's bytes lie far from the others', served by files that record
// every range asked of them, and the ranges an update of such a release
// should ask for, worked out from the archive's own bytes.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/launcher_fixture.h"
#include "support/feed_signer.h"
#include "support/noise.h"
#include "support/ranged_file.h"

namespace virelune::testing {

// A bundle tagged `tag`: its plist, its program and one of its resources
// change with the tag; the other resources, a framework (Versions/A, the
// Versions/Current link and the top-level links through it) and a helper
// program outside Contents/MacOS stay the same.
std::vector<ZipItem> largeBundleItems(std::string_view tag);
// An audio pack tagged `tag`: "Audio/theme.ogg" and "Audio/BGM/two.ogg"
// change with the tag, the others stay the same.
std::vector<ZipItem> largeAudioItems(std::string_view tag);

// How a ZIP component's line pins its archive.
enum class Pinning {
  none,     // no sha256:, no size:
  pinned,   // sha256: and size:
  indexed,  // sha256:, size: and index: of the index served beside it
};

// One release on the server: what each line offers.
struct Release {
  std::string setupVersion;
  std::vector<ZipItem> setup;
  std::string audioVersion;
  std::vector<ZipItem> audio;
  std::string gameVersion;
  std::string game;
  Pinning setupPins = Pinning::indexed;
  Pinning audioPins = Pinning::none;
  // The index text served beside an archive, in place of its true one.
  std::optional<std::string> setupIndex = {};
  std::optional<std::string> audioIndex = {};
};

// The ranges a request asked for ("" for none), sorted.
std::vector<std::string> sorted(std::vector<std::string> ranges);

// The ranges an update of the archive `zip` asks for, sorted: the plain
// request (""), its tail, its central directory's bytes before the tail,
// and the spans of the entries named in `needed` (from a local header to
// the next one, or to the directory; joined under a 64 KiB gap).
std::vector<std::string> expectedRanges(const std::string& zip, const std::set<std::string>& needed);

// The names of `after`'s files that are not in `before` with the same data,
// and with `links`, its link entries too.
std::set<std::string> changedEntries(const std::vector<ZipItem>& before, const std::vector<ZipItem>& after, bool links);

// Every entry below `root`: its mode and, for a file, its content's
// SHA-256; a link's target. For comparing two trees of large files.
std::map<std::string, std::string> digestTree(const std::string& root);
std::string show(const std::map<std::string, std::string>& tree);

class EntryUpdateE2eTest : public LauncherTest {
 protected:
  // Offers `release` below the server path `prefix`, served as `style`,
  // and returns the files serving the two ZIP archives and the data.
  struct Offered {
    RangedFile setup;
    RangedFile audio;
    RangedFile game;
  };
  Offered offer(const Release& release, const std::string& prefix, ServedAs style = {});
  // The manifest line of a ZIP component.
  std::string zipLine(std::string_view kind, const std::string& version, const std::string& url, const std::string& zip,
                      Pinning pins, const std::optional<std::string>& indexText);

  // Runs the launcher and expects it to succeed.
  LauncherExit runOk();

  // With a signer, each manifest offered is signed by the feed's key and
  // runOk runs the launcher built to require it.
  std::unique_ptr<FeedSigner> signer_;
  int signedAt_ = 1700000000;
};

}  // namespace virelune::testing
