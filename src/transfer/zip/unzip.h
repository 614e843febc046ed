#pragma once
// Extraction of a ZIP archive's files into a folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "base/install_transaction.h"
#include "transfer/zip/archive_plan.h"

namespace virelune {

// Writes the files and links of the archive at `zipPath` below `destDir`
// and returns the first error met.
//
// The archive is judged whole before anything is written (archive_plan.h):
// each link entry's target is read and verified first, and an archive with a
// link that leads outside `destDir` (or onto it), or with an entry that
// would be written through a link, is refused with nothing on the disk
// ("zip contains invalid link: <name> -> <target>",
// "zip contains invalid path: <name>"). Then the files are written in the
// archive's central-directory order, and the links made last, once every
// file is written and verified. A link never replaces what stands at its
// place: only the same link from an earlier extraction is taken as made,
// anything else ends the extraction with "symlink <path>: File exists". Nor
// is a link made through one made before it, where the file system folds the
// names of the two into one ("Dir/l" through the link "dir" where case
// folds): that ends the extraction with "zip contains invalid path: <name>".
//
// Folder entries (a name ending in "/", or a directory marked in the external
// attributes for the host that made the entry) create nothing; a file's
// folders are made (0755 before the umask) when the file is written, so
// `destDir` itself appears only with the first file. Names are cleaned
// lexically and any name that still holds ".." is refused with
// "zip contains invalid path: <stored name>" once the files before it are
// written (no link is made then); a rooted name lands below `destDir` (an
// empty `destDir` is the current folder). Files are created or truncated;
// a new one gets 0777 before the umask when the archive records an execute
// bit for it (hosts 3 and 19), 0666 otherwise, never a setuid, setgid or
// sticky bit. Nothing else of the archive's metadata is applied (times,
// owners, extended attributes). A file entry whose last name component
// begins with "._" and whose data begins with the AppleDouble magic is
// skipped: it holds another file's extended attributes.
//
// Only stored and deflated entries are read ("zip: unsupported compression
// algorithm" otherwise). Each entry's size and CRC-32 are verified while it is
// copied: too much data is "zip: not a valid zip file", too little
// "unexpected EOF", a CRC-32 mismatch "zip: checksum error" once the whole
// file is written. Nothing written is removed after a failure.
//
// Links that already stand inside `destDir` (from an earlier extraction over
// the same folder) are followed like any folder or file: the archive's own
// links are known to lead inside, and nothing is written through those.
//
// A raised `cancel` flag is seen before each entry and between the pieces of
// an entry's data, so even one large file stops soon: the extraction then
// fails with "interrupted" and keeps what it wrote, like any other failure.
// The launcher passes none.
//
// `flushed` (the launcher's way) returns success only once every file written
// and every folder that received a file or a link (`destDir` included) is on
// the disk: a power cut after it loses nothing of the tree. Files are flushed
// side by side while the next ones are inflated (FlushQueue); a failed flush
// fails the extraction with "fsync <path>: <reason>". `unflushed` leaves that
// to the system, for trees that are thrown away after a look (the feed check).
enum class Durability { flushed, unflushed };
Result<void> unzip(std::string_view zipPath, std::string_view destDir, const CancelFlag* cancel = nullptr,
                   Durability durability = Durability::flushed);

// A file an extraction wrote, told from the very bytes it handed to the
// file as they were written, so that what stands on the disk is known
// without reading it again.
struct ExtractedFile {
  std::size_t entry = 0;   // its index in the archive's entries
  std::string path;        // relative to the destination, cleaned (entryPath)
  std::uint32_t mode = 0;  // created with, before the umask (creationMode)
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// What an extraction carried out.
struct ExtractedArchive {
  // Which entries were written as files and which links were made (with
  // their targets), for a caller that judges the links further (the setup
  // update keeps only the bundle).
  ExtractionPlan plan;
  // Every file written, in the order written. A place the archive names
  // twice is here twice; the later one is what stands there. AppleDouble
  // companions, which are skipped, are not here.
  std::vector<ExtractedFile> files;
  // The places of the archive's folder entries (entryPath, the destination
  // itself left out), in archive order. They make nothing themselves: a
  // folder stands on the disk only where a file or link below it was made.
  std::vector<std::string> folders;
};

// unzip, giving back on success what it carried out.
Result<ExtractedArchive> extractArchive(std::string_view zipPath, std::string_view destDir,
                                        const CancelFlag* cancel = nullptr,
                                        Durability durability = Durability::flushed);

// unzip and extractArchive for an update: every folder made, file written
// and link made goes through `install`, which flushes the files side by side
// as they are handed over; success means the tree below `destDir` (with
// `destDir`) is on the disk as with `flushed`, and the folders above it that
// changed are left to the transaction's finish().
Result<void> unzip(std::string_view zipPath, std::string_view destDir, InstallTransaction& install,
                   const CancelFlag* cancel = nullptr);
Result<ExtractedArchive> extractArchive(std::string_view zipPath, std::string_view destDir, InstallTransaction& install,
                                        const CancelFlag* cancel = nullptr);

// Where unzip writes the entry stored as `name` when extracting into
// `destDir` (entryPath below it), or its refusal
// "zip contains invalid path: <name>".
Result<std::string> extractedPath(std::string_view destDir, std::string_view name);

}  // namespace virelune
