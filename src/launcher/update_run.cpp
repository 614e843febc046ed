#include "launcher/update_run.h"

#include <array>
#include <optional>

#include "base/console.h"
#include "base/durable_file.h"
#include "base/file_system.h"
#include "base/folder_lock.h"
#include "base/paths.h"
#include "base/text.h"
#include "launcher/game_launch.h"
#include "launcher/install_layout.h"
#include "metadata/component.h"
#include "metadata/version_record.h"
#include "updaters/audio_update.h"
#include "updaters/game_update.h"
#include "updaters/setup_update.h"

namespace virelune {

namespace {

constexpr std::string_view appNotInstalledYet = "game app not installed yet; setup update required";
constexpr std::string_view waitingLine = "Waiting for another launcher to finish...\n";

// The console line a component's update begins with.
std::string_view updateLine(ComponentKind kind) {
  switch (kind) {
    case ComponentKind::setup:
      return "Updating setup...\n";
    case ComponentKind::audio:
      return "Updating audio...\n";
    case ComponentKind::game:
      break;
  }
  return "Updating game archive...\n";
}

// Installs `c` with its updater, into the places the layout names; the data
// archive through `patch` when there is one.
Result<void> install(const InstallLayout& layout, const component& c, const GamePatch* patch, FlushSink& flushes) {
  switch (c.kind) {
    case ComponentKind::setup:
      return updateSetup(layout.setup, c.url, c.pin, c.size, &flushes, c.version);
    case ComponentKind::audio:
      return updateAudio(layout.audio, c.url, c.pin, c.size, &flushes, c.version);
    case ComponentKind::game:
      break;
  }
  std::optional<PatchOffer> offer;
  if (patch != nullptr) offer = PatchOffer{patch->url, patch->pin, patch->size};
  return updateGame(layout.game, c.url, c.pin, offer, c.size, &flushes, c.version);
}

}  // namespace

Result<void> run(std::string_view manifestURL, std::span<const FeedPublicKey> feedKeys) {
  DiskFlushes flushes;
  return run(manifestURL, feedKeys, flushes);
}

Result<void> run(std::string_view manifestURL, std::span<const FeedPublicKey> feedKeys, FlushSink& flushes) {
  writeConsole("Virelune Launcher\n");
  writeConsole("Checking for updates...\n");

  Result<InstallLayout> dirs = installDirs();
  if (!dirs) return std::unexpected(dirs.error());
  const InstallLayout& layout = *dirs;
  const std::string& appSupportRoot = layout.appSupportRoot;
  if (auto made = makeDirs(appSupportRoot, 0755); !made) return made;

  // One launcher at a time: two runs on the same support root would replace
  // each other's components halfway and leave a record that does not match
  // the files. The later one waits for the earlier to end, then finds
  // everything current. A file system that cannot lock only loses this
  // guard; the run goes on without it.
  const Result<FileHandle> oneAtATime = lockFolder(appSupportRoot, [] { writeConsole(waitingLine); });

  // What a cut run left under names of ours is worth nothing now that no
  // other launcher runs: a patch is downloaded again when one is offered, and
  // a temporary record was never the record. A removal that fails changes
  // nothing; the next write at such a name replaces what stands there.
  for (const std::string& leftover :
       {layout.game.patch, temporaryPathOf(layout.versionRecord), temporaryPathOf(layout.signatureFloor)}) {
    (void)removeTree(leftover);
  }

  versions record = loadVersions(layout.versionRecord);

  const bool signedFeed = !feedKeys.empty();
  Result<manifest> fetched = fetchManifest(manifestURL, ManifestTrust{feedKeys, layout.signatureFloor});
  if (!fetched) {
    if (!gameInstalled(appSupportRoot)) return std::unexpected(fetched.error());
    writeConsole("Offline or manifest unavailable. Launching installed game...\n");
    return launchGame(appSupportRoot);
  }
  const manifest& m = *fetched;

  const std::array<component, 3> components = componentsOf(m);
  const bool setupDue = isDue(components[0], record.setup);
  // After a setup update the recorded audio and game versions no longer hold
  // (see below), so both are due then whenever the manifest offers them.
  std::array<bool, components.size()> due{};
  for (std::size_t i = 0; i < components.size(); ++i) {
    const component& c = components[i];
    due[i] =
        isDue(c, setupDue && c.kind != ComponentKind::setup ? std::string_view() : recordedVersion(record, c.kind));
  }

  // Audio and game data live inside the bundle, so neither can be installed
  // before a setup update has put one in place: without a bundle and without
  // a setup update, the run ends at that test, before any download.
  const std::string& bundle = layout.gameApp;
  if (signedFeed) {
    // In a signed manifest every download is pinned (requirePin). The pins
    // of the whole run are checked before its first download: one found
    // missing only after the setup update would leave the new bundle without
    // its game data, and every later start would stop at the same pin.
    const bool intoBundle = setupDue || exists(bundle);
    for (std::size_t i = 0; i < components.size(); ++i) {
      const component& c = components[i];
      if (!due[i] || (c.kind != ComponentKind::setup && !intoBundle)) continue;
      if (auto pinned = requirePin(c); !pinned) return pinned;
    }
  }

  for (std::size_t i = 0; i < components.size(); ++i) {
    const component& c = components[i];
    if (!due[i]) continue;
    if (c.kind != ComponentKind::setup && !exists(bundle)) return fail(std::string(appNotInstalledYet));
    writeConsole(updateLine(c.kind));
    const GamePatch* patch =
        c.kind == ComponentKind::game ? patchFor(m, recordedVersion(record, c.kind), signedFeed) : nullptr;
    if (auto updated = install(layout, c, patch, flushes); !updated) return updated;
    recordedVersion(record, c.kind) = c.version;
    if (c.kind == ComponentKind::setup) {
      // The new bundle holds only what the setup archive carries: the audio
      // pack and data archive recorded for the old bundle moved to the
      // backup with it. Forgetting them lets this run install the manifest's
      // copies into the new bundle instead of leaving it without game data
      // for good.
      record.audio.clear();
      record.game.clear();
    }
  }

  // Written on every run that got the manifest, and only once every due
  // component is in place: a failed run leaves the old record, so the next
  // run repeats its updates.
  if (auto saved = saveVersions(layout.versionRecord, record, flushes); !saved) return saved;
  writeConsole("Launching game...\n");
  return launchGame(appSupportRoot);
}

}  // namespace virelune
