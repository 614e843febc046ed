#pragma once
// The kept index of an installed component: an index (archive_index.h) of
// exactly what its install left on the disk, one line per installed path,
// kept at the copy's place and moved with it. The next update reuses the
// files it vouches for, and every start finds a damaged install by checking
// the disk against it (install_check.h). A component without one (installed
// by an older launcher, or whose index was unreadable or failed its check)
// simply has none: it takes the whole archive once and has one from then on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/install_transaction.h"
#include "metadata/archive_index.h"
#include "transfer/zip/unzip.h"

namespace virelune {

// The bundle's own place for the audio pack and the data archive, which
// their updates own: a setup index leaves it out.
inline constexpr std::string_view bundleGameFolder = "Contents/Game";

// The kept index of a bundle unpacked by `extracted`, found at `bundle`
// (its place relative to the extraction's destination, "." for the
// destination itself): the files and links below it, relative to it, the
// last entry for a path winning, without `Contents/Game` and everything
// below it; and the archive's folder entries that something kept lies
// below (only those stand on the disk). A file directly in `programs`
// ("Contents/MacOS", made executable after the rename) is 755, any other
// file as it was created. None when a path or link target cannot stand in
// an index (a control character in it).
std::optional<ArchiveIndex> setupKeptIndex(const ExtractedArchive& extracted, std::string_view bundle,
                                           std::string_view programs);

// setupKeptIndex for a bundle staged another way than by a full
// extraction: `staged` lists what stands below the staging folder (paths
// relative to it, files with the modes they were made with), and the same
// rules make the kept index of the bundle at `bundle` in it (folder lines
// only where something kept lies below).
std::optional<ArchiveIndex> bundleKeptIndex(const ArchiveIndex& staged, std::string_view bundle,
                                            std::string_view programs);

// The kept index of the audio pack unpacked by `extracted` into the game
// root: its files, links and standing folder entries as setupKeptIndex
// keeps them, relative to the game root ("Audio/BGM/x.ogg"), every file as
// it was created. None when a path or target cannot stand in an index.
std::optional<ArchiveIndex> audioKeptIndex(const ExtractedArchive& extracted);

// The kept index of one installed file: one F line for `path` (relative to
// its root) with a mode of 644. None when `path` cannot stand in an index.
std::optional<ArchiveIndex> fileKeptIndex(std::string_view path, std::uint64_t size, std::uint32_t crc32,
                                          std::string_view sha256);

// The size, CRC-32 and SHA-256 of the regular file at `path`, read once
// from start to end (opened as openRegularFile opens); the SHA-256 is not
// computed when `knownSha256` gives it (a pin the file was checked against
// as it was written). The file system's error on failure.
struct FileFacts {
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  std::string sha256;
};
Result<FileFacts> readFileFacts(std::string_view path, std::string_view knownSha256 = {});

// The kept index at `path`: read with one open that follows no link and
// takes only a regular file, at most maxIndexBytes, and parsed; every path
// must be cleaned and relative (as entryPath gives it), so that nothing
// reached through it lies outside its root. Anything unreadable, too large
// or unparsable is no index.
std::optional<ArchiveIndex> readKeptIndex(std::string_view path);

// Writes `index` at `path` durably through `install`: to "<path>.tmp",
// created fresh, flushed, renamed over `path`; its folder is flushed by the
// transaction's finish(), before the record vouches for the install. The
// file system's error on failure, the temporary file then removed.
[[nodiscard]] Result<void> writeKeptIndex(InstallTransaction& install, std::string_view path,
                                          const ArchiveIndex& index);

// Moves the kept index at `index` to `backupIndex` through `install` when
// its copy went to the backup (`copyMoved`), or removes the one at
// `backupIndex` otherwise, since that backup no longer holds what it
// describes. Best effort, like the backup's own rotation: an index that
// does not follow its copy is one whose check fails, never a wrong install.
void moveKeptIndex(InstallTransaction& install, std::string_view index, std::string_view backupIndex, bool copyMoved);

// Keeps `index` (none: nothing to keep) at `path` for the component just
// installed at `root` when the disk passes the check against it
// (checkInstalled); an index the component fails, and any index standing at
// `path` when there is none to keep, is removed, so the next start takes
// the component as having none. The error of writing it, of removing one
// that must go.
[[nodiscard]] Result<void> keepIndex(InstallTransaction& install, std::string_view root, std::string_view path,
                                     const std::optional<ArchiveIndex>& index);

}  // namespace virelune
