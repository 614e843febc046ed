#include "updaters/audio_update.h"

#include "base/file_system.h"
#include "base/install_transaction.h"
#include "base/scope_guard.h"
#include "transfer/download_file.h"
#include "transfer/zip/unzip.h"
#include "updaters/disk_links.h"
#include "updaters/kept_index.h"

namespace virelune {

Result<void> unpackAudio(std::string_view zipPath, std::string_view gameRoot, const CancelFlag* cancel,
                         InstallTransaction* install, ExtractedArchive* extracted) {
  Result<ExtractedArchive> done = install ? extractArchive(zipPath, gameRoot, *install, cancel)
                                          : extractArchive(zipPath, gameRoot, cancel, Durability::unflushed);
  if (!done) return std::unexpected(done.error());
  const ExtractionPlan* plan = &done->plan;
  // The plan judged the links by their names byte for byte; a file system
  // that folds names (macOS's default one folds case) may make a target pass
  // through a link the plan did not see, and so may a link that stood in the
  // game root before. The archive's links are judged again on the disk, and
  // ones that lead out of the game root do not stay.
  if (auto confined = checkPlannedLinksOnDisk(gameRoot, plan->links); !confined) {
    // Best effort: each of the archive's links goes, refused or not; the
    // refusal is the outcome either way.
    for (const PlannedLink& link : plan->links) (void)removeEntry(std::string(gameRoot) + "/" + link.path);
    return confined;
  }
  if (extracted != nullptr) *extracted = std::move(*done);
  return {};
}

Result<void> updateAudio(const AudioPaths& paths, std::string_view url, std::string_view pin,
                         std::optional<std::uint64_t> size, FlushSink* flushes, std::string_view version) {
  std::optional<DiskFlushes> disk;
  InstallTransaction install(givenOrDisk(flushes, disk), paths.gameRoot);
  const DownloadIdentity line{std::string(url), std::string(version), std::string(pin), size};
  if (auto downloaded = downloadComponent(line, paths.download); !downloaded) return downloaded;
  // The archive is not kept after this update, whatever its outcome.
  ScopeGuard dropArchive([&] { (void)install.removeEntry(paths.download); });

  // Nothing is staged: the installed audio moves to the backup, and the new
  // one is unpacked in its place.
  const bool hadAudio = entryType(paths.audio).has_value();
  if (auto replaced = install.replaceWithBackup(paths.audio, std::nullopt, paths.backup); !replaced) return replaced;
  // The backup was made empty for the old audio alone: what stands there
  // now is that audio, and its index goes with it.
  moveKeptIndex(install, paths.index, paths.backupIndex, hadAudio && entryType(paths.backup).has_value());
  // The archive names its files relative to the game root ("Audio/...").
  ExtractedArchive extracted;
  if (auto unpacked = unpackAudio(paths.download, paths.gameRoot, nullptr, &install, &extracted); !unpacked)
    return unpacked;
  if (auto kept = keepIndex(install, paths.gameRoot, paths.index, audioKeptIndex(extracted)); !kept) return kept;
  // The backup folder (the old audio moved in), the bundle's folder (a
  // backup folder made), then the game root (the old audio gone) with the
  // barrier through the drive's cache: the record vouches for all of it next.
  return install.finish();
}

}  // namespace virelune
