#include "updaters/game_update.h"

#include "base/console.h"
#include "base/file_system.h"
#include "base/install_transaction.h"
#include "base/paths.h"
#include "base/text.h"
#include "transfer/download_file.h"
#include "transfer/resume_record.h"
#include "transfer/zstd_patch.h"
#include "updaters/kept_index.h"

namespace virelune {

namespace {

// The line a completed download ends with.
constexpr std::string_view downloadDoneLine = "\rDownloading... 100%\n";

// Makes `paths.download` from the patch: its download, then its decoding
// against `reference`, the archive it patches. `lineOpen` tells afterwards
// whether the download's progress left its line open.
Result<void> applyOffered(const GamePaths& paths, std::string_view reference, const PatchOffer& patch,
                          std::string_view pin, std::optional<std::uint64_t> size, bool& lineOpen) {
  DownloadOptions options;
  options.progress = [&lineOpen](std::string_view text) {
    writeConsole(text);
    if (!text.empty()) lineOpen = text.back() != '\n';
  };
  options.pin = patch.pin;
  options.size = patch.size;
  if (auto got = downloadToFile(patch.url, paths.patch, options); !got) return std::unexpected(got.error());
  writeConsole("Applying patch...\n");
  return applyPatch(reference, paths.patch, paths.download, pin, nullptr, size);
}

// The new archive at `paths.download` from the patch, when there is one and
// an archive to apply it to at `reference`; false when the whole archive
// must be downloaded instead.
bool madeFromPatch(const GamePaths& paths, std::string_view reference, std::string_view pin,
                   std::optional<std::uint64_t> size, const std::optional<PatchOffer>& patch,
                   InstallTransaction& install) {
  if (!patch || !exists(reference)) return false;
  bool lineOpen = false;
  const Result<void> applied = applyOffered(paths, reference, *patch, pin, size, lineOpen);
  // The patch is worth nothing once applied or found unusable, and the
  // disk then holds no more than the installed archive and the new one.
  (void)install.removeTree(paths.patch);
  if (applied) return true;
  // Nor is whatever the failed way left at the download's name: the room
  // it holds is given back before the whole archive is fetched.
  (void)install.removeTree(paths.download);
  if (lineOpen) writeConsole("\n");
  writeConsole("Patch not usable (" + consoleText(applied.error().message) + "); downloading the whole archive\n");
  return false;
}

// Whether the regular file at `path` is the archive the line pins: its
// `size`, then its SHA-256 `pin`, read once. A line without both vouches
// for no file.
bool isOfferedArchive(std::string_view path, std::string_view pin, std::optional<std::uint64_t> size) {
  if (pin.empty() || !size) return false;
  const Result<FileHandle> file = openRegularFile(path);
  if (!file) return false;
  if (const Result<std::uint64_t> length = fileSize(*file); !length || *length != *size) return false;
  const Result<FileFacts> facts = readFileFacts(path);
  return facts && equalsIgnoringAsciiCase(facts->sha256, pin);
}

// The previous bundle's archive, when it is the one offered, cloned or
// copied to `paths.download` and checked there: true when it stands there
// as the line pins it.
bool takenFromPrevious(const GamePaths& paths, std::string_view pin, std::optional<std::uint64_t> size,
                       InstallTransaction& install) {
  if (pin.empty() || !size) return false;
  const Result<FileHandle> source = openRegularFile(paths.previousArchive);
  if (!source) return false;
  if (const Result<std::uint64_t> length = fileSize(*source); !length || *length != *size) return false;
  if (Result<CopiedFile> copy = cloneOrCopyFile(*source, paths.download, 0666); !copy) {
    (void)install.removeEntry(paths.download);
    return false;
  }
  // The clone's own bytes are what the pin judges.
  if (isOfferedArchive(paths.download, pin, size)) return true;
  (void)install.removeEntry(paths.download);
  return false;
}

// Downloads the archive again and puts it over the installed one, with no
// backup: a repair of the recorded version.
Result<void> repairGame(const GamePaths& paths, const DownloadIdentity& line, InstallTransaction& install) {
  const std::optional<ArchiveIndex> kept = readKeptIndex(paths.index);
  Result<DownloadedFile> downloaded =
      downloadToFile(line.url, paths.download,
                     DownloadOptions{.pin = line.pin, .hashBody = true, .size = line.size, .identity = line});
  if (!downloaded) return std::unexpected(downloaded.error());
  if (auto replaced = install.replaceInPlace(paths.archive, StagedCopy{paths.download, StagedCopy::file}); !replaced) {
    return replaced;
  }
  // Kept while the archive passes the check against it again.
  if (auto keptAgain = keepIndex(install, paths.gameRoot, paths.index, kept); !keptAgain) return keptAgain;
  return install.finish();
}

}  // namespace

Result<void> updateGame(const GamePaths& paths, std::string_view url, std::string_view pin,
                        const std::optional<PatchOffer>& patch, std::optional<std::uint64_t> size, FlushSink* flushes,
                        std::string_view version, const StepOptions& options) {
  // A few folders to flush and no files: no threads for them.
  std::optional<DiskFlushes> disk;
  InstallTransaction install(givenOrDisk(flushes, disk, 0), paths.gameRoot);
  const DownloadIdentity line{std::string(url), std::string(version), std::string(pin), size};
  if (options.repair) return repairGame(paths, line, install);
  // A run cut after the new archive's rename and before the record left it
  // installed: what stands is what the line pins, and only its record and
  // index are missing.
  if (isOfferedArchive(paths.archive, pin, size)) {
    // The console reads as for the download this spares.
    writeConsole(downloadDoneLine);
    std::optional<ArchiveIndex> index;
    if (Result<FileFacts> facts = readFileFacts(paths.archive, pin); facts) {
      index = fileKeptIndex(baseName(paths.archive), facts->size, facts->crc32, facts->sha256);
    }
    if (auto kept = keepIndex(install, paths.gameRoot, paths.index, index); !kept) return kept;
    return install.finish();
  }
  // The new archive's SHA-256 where its making already told it: a pin it
  // was checked against, or the download's own hashing.
  std::string sha256(pin);
  // After a setup update the previous bundle's archive is the one to start
  // from: the very one offered, or the reference of its patch.
  const bool fromPrevious =
      options.fromPrevious && options.previousIsOffered && takenFromPrevious(paths, pin, size, install);
  const std::string_view reference = options.fromPrevious ? paths.previousArchive : paths.archive;
  if (fromPrevious) {
    writeConsole(downloadDoneLine);
    (void)install.removeTree(resumeRecordPath(paths.download));
  } else if (!madeFromPatch(paths, reference, pin, size, patch, install)) {
    Result<DownloadedFile> downloaded =
        downloadToFile(line.url, paths.download,
                       DownloadOptions{.pin = line.pin, .hashBody = true, .size = line.size, .identity = line});
    if (!downloaded) return std::unexpected(downloaded.error());
    sha256 = downloaded->sha256;
  } else {
    // The patch wrote the new archive over any partial download an earlier
    // run left; that download's note no longer describes what stands there.
    (void)install.removeTree(resumeRecordPath(paths.download));
  }
  // One rename puts the complete download in place, after its barrier, so the
  // installed name never names a partly written archive; the installed one
  // moves to the backup first, best effort.
  const bool hadArchive = entryType(paths.archive).has_value();
  if (auto replaced =
          install.replaceWithBackup(paths.archive, StagedCopy{paths.download, StagedCopy::file}, paths.backup);
      !replaced) {
    return replaced;
  }
  moveKeptIndex(install, paths.index, paths.backupIndex, hadArchive && entryType(paths.backup).has_value());
  // The archive is read once more, for its CRC-32 (and its SHA-256 when no
  // pin told it): from the cache, just written.
  std::optional<ArchiveIndex> index;
  if (Result<FileFacts> facts = readFileFacts(paths.archive, sha256); facts) {
    index = fileKeptIndex(baseName(paths.archive), facts->size, facts->crc32, facts->sha256);
  }
  if (auto kept = keepIndex(install, paths.gameRoot, paths.index, index); !kept) return kept;
  // The folders whose entries changed, before the record vouches for them:
  // the game root (the new name), the backup folder (the old archive) and
  // the bundle's folder (a backup folder made).
  return install.finish();
}

}  // namespace virelune
