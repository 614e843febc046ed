#include "launcher/update_run.h"

#include "base/console.h"
#include "base/file_system.h"
#include "base/folder_lock.h"
#include "base/paths.h"
#include "base/text.h"
#include "launcher/game_launch.h"
#include "launcher/install_layout.h"
#include "metadata/version_record.h"
#include "updaters/audio_update.h"
#include "updaters/game_update.h"
#include "updaters/setup_update.h"

namespace virelune {

namespace {

constexpr std::string_view appNotInstalledYet = "game app not installed yet; setup update required";
constexpr std::string_view waitingLine = "Waiting for another launcher to finish...\n";

// A component the run is about to install, as its pin concerns it.
struct DueDownload {
  bool due;
  std::string_view pin;
  std::string_view entryType;
};

// In a signed manifest every download is pinned, so that the signature
// covers the bytes installed and not only the URLs they come from. The pins
// of the whole run are checked before its first download: one found missing
// only after the setup update would leave the new bundle without its game
// data, and every later start would stop at the same pin.
Result<void> requirePins(std::span<const DueDownload> downloads) {
  for (const DueDownload& download : downloads) {
    if (download.due && download.pin.empty()) {
      return fail(std::string(download.entryType) + ": no sha256 pin in the signed manifest");
    }
  }
  return {};
}

}  // namespace

SetupChoice pickSetup(const manifest& m) {
  if (!trimSpace(m.setupURLMac).empty()) return {m.setupURLMac, m.setupVersionMac, "setup_mac", m.setupPinMac};
  return {m.setupURL, m.setupVersion, "setup", m.setupPin};
}

Result<void> run(std::string_view manifestURL, std::span<const FeedPublicKey> feedKeys) {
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

  versions record = loadVersions(layout.versionRecord);

  const bool signedFeed = !feedKeys.empty();
  Result<manifest> fetched = fetchManifest(manifestURL, ManifestTrust{feedKeys, layout.signatureFloor});
  if (!fetched) {
    if (!gameInstalled(appSupportRoot)) return std::unexpected(fetched.error());
    writeConsole("Offline or manifest unavailable. Launching installed game...\n");
    return launchGame(appSupportRoot);
  }
  const manifest& m = *fetched;

  const SetupChoice setup = pickSetup(m);
  const bool setupDue = shouldUpdate(record.setup, setup.version) && !setup.url.empty();
  // After a setup update the recorded audio and game versions no longer hold
  // (see below), so both are due then whenever the manifest offers them.
  const std::string_view audioBefore = setupDue ? std::string_view() : std::string_view(record.audio);
  const std::string_view gameBefore = setupDue ? std::string_view() : std::string_view(record.game);
  const bool audioDue = shouldUpdate(audioBefore, m.audioVersion) && !m.audioURL.empty();
  const bool gameDue = shouldUpdate(gameBefore, m.gameVersion) && !m.gameURL.empty();

  // Audio and game data live inside the bundle, so neither can be installed
  // before a setup update has put one in place: without a bundle and without
  // a setup update, the run ends at that test, before any download.
  const std::string& bundle = layout.gameApp;
  if (signedFeed) {
    const bool intoBundle = setupDue || exists(bundle);
    const DueDownload downloads[] = {{setupDue, setup.pin, setup.entryType},
                                     {audioDue && intoBundle, m.audioPin, "audio"},
                                     {gameDue && intoBundle, m.gamePin, "game"}};
    if (auto pinned = requirePins(downloads); !pinned) return pinned;
  }

  if (setupDue) {
    writeConsole("Updating setup...\n");
    if (auto updated = updateSetup(layout.setup, setup.url, setup.pin); !updated) return updated;
    record.setup = setup.version;
    // The new bundle holds only what the setup archive carries: the audio
    // pack and data archive recorded for the old bundle moved to the backup
    // with it. Forgetting them lets this run install the manifest's copies
    // into the new bundle instead of leaving it without game data for good.
    record.audio.clear();
    record.game.clear();
  }
  if (audioDue) {
    if (!exists(bundle)) return fail(std::string(appNotInstalledYet));
    writeConsole("Updating audio...\n");
    if (auto updated = updateAudio(layout.audio, m.audioURL, m.audioPin); !updated) return updated;
    record.audio = m.audioVersion;
  }
  if (gameDue) {
    if (!exists(bundle)) return fail(std::string(appNotInstalledYet));
    writeConsole("Updating game archive...\n");
    if (auto updated = updateGame(layout.game, m.gameURL, m.gamePin); !updated) return updated;
    record.game = m.gameVersion;
  }

  // Written on every run that got the manifest, and only once every due
  // component is in place: a failed run leaves the old record, so the next
  // run repeats its updates.
  if (auto saved = saveVersions(layout.versionRecord, record); !saved) return saved;
  writeConsole("Launching game...\n");
  return launchGame(appSupportRoot);
}

}  // namespace virelune
