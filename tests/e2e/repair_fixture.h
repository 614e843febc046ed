#pragma once
// A release of the sample game large enough that fetching some of its
// entries by ranges shows which: a bundle and an audio pack of files of
// 100,000 bytes that repeat nowhere, served as files that record each
// request's range, beside their indexes and the data archive.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/launcher_fixture.h"
#include "support/ranged_file.h"
#include "support/zip_builder.h"

namespace virelune::testing {

// `size` bytes that depend on `seed` and repeat nowhere.
std::string seededNoise(std::string_view seed, std::size_t size = 100000);

// One version of each component. The files whose content follows a tag
// are the bundle's Info.plist, its program and Contents/Resources/art.bin
// (the setup tag), the audio pack's Audio/theme.ogg and Audio/BGM/field.ogg
// (the audio tag), and the data archive (the game tag); every other file is
// the same in every release. Entries that a test damages or changes lie
// apart, each between two others of 100,000 bytes, so their spans never
// join; only the last, pad4.bin and pad3.ogg, reach into the archive's tail.
struct RangedRelease {
  // The ZIPs are served `as` a host of that kind serves them.
  RangedRelease(std::string_view setupTag, std::string_view audioTag, std::string_view gameTag, ServedAs as = {});

  std::string setupVersion, audioVersion, gameVersion;  // "<tag>.0"
  std::string setupPath, audioPath, gamePath;           // where each is served
  std::vector<ZipItem> setupItems, audioItems;
  std::string setupZip, audioZip, game;
  RangedFile setup, audio, gameFile;
};

// Damage a cleaner app or a careless player leaves, each at a path of the
// sample install: one regular file deleted, one truncated, a link turned to
// another target, a program without its execute bit, a file replaced by a
// link to a file outside the install (which the repair must not write
// through).
void damageInstall(const std::string& support, const std::string& outside);

class RangedInstallTest : public LauncherTest {
 public:
  // Routes the release's archives and the indexes beside the ZIPs.
  void serve(RangedRelease& release);
  // Its manifest lines; pinned: each with its sha256 and size, the ZIPs
  // with their index pins unless not `indexed`.
  std::string linesOf(const RangedRelease& release, bool pinned, bool indexed = true);
  // Serves it and installs it from nothing with the launcher.
  void installFresh(RangedRelease& release, bool pinned);
  // An earlier generation in both backups, which no repair may touch.
  void plantBackups();
  // The ranges `file` was asked for after its first `from` requests,
  // sorted.
  static std::vector<std::string> rangesSince(const RangedFile& file, std::size_t from);
  // What a fetch by entries asks of `zip` (sorted): its head by a plain
  // request, its tail, and the span of each entry named, short of the tail.
  static std::vector<std::string> expectedRanges(const std::string& zip, const std::vector<std::string>& names);
};

}  // namespace virelune::testing
