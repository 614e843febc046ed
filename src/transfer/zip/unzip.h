#pragma once
// Extraction of a ZIP archive's files into a folder.

#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "base/install_transaction.h"

namespace virelune {

// Writes every file entry of the archive at `zipPath` below `destDir`, in the
// archive's central-directory order, and returns the first error met.
//
// Folder entries (a name ending in "/", or a directory marked in the external
// attributes for the host that made the entry) create nothing; a file's
// folders are made (0755 before the umask) when the file is written, so
// `destDir` itself appears only with the first file. Names are cleaned
// lexically and any name that still holds ".." is refused with
// "zip contains invalid path: <stored name>"; a rooted name lands below
// `destDir` (an empty `destDir` is the current folder). Files are created or
// truncated with mode 0666 before the umask and nothing of the archive's
// metadata is applied: a link entry becomes a file holding its target.
//
// Only stored and deflated entries are read ("zip: unsupported compression
// algorithm" otherwise). Each entry's size and CRC-32 are verified while it is
// copied: too much data is "zip: not a valid zip file", too little
// "unexpected EOF", a CRC-32 mismatch "zip: checksum error" once the whole
// file is written. Nothing written is removed after a failure.
//
// Links that already stand inside `destDir` are followed like any folder or
// file: the extraction writes through them.
//
// A raised `cancel` flag is seen before each entry and between the pieces of
// an entry's data, so even one large file stops soon: the extraction then
// fails with "interrupted" and keeps what it wrote, like any other failure.
// The launcher passes none.
//
// `flushed` (the launcher's way) returns success only once every file written
// and every folder that received one (`destDir` included) is on the disk:
// a power cut after it loses nothing of the tree. Files are flushed side by
// side while the next ones are inflated (FlushQueue); a failed flush fails
// the extraction with "fsync <path>: <reason>". `unflushed` leaves that to
// the system, for trees that are thrown away after a look (the feed check).
enum class Durability { flushed, unflushed };
Result<void> unzip(std::string_view zipPath, std::string_view destDir, const CancelFlag* cancel = nullptr,
                   Durability durability = Durability::flushed);

// unzip for an update: every folder made and every file written goes through
// `install`, which flushes the files side by side as they are handed over;
// success means the tree below `destDir` (with `destDir`) is on the disk as
// with `flushed`, and the folders above it that changed are left to the
// transaction's finish().
Result<void> unzip(std::string_view zipPath, std::string_view destDir, InstallTransaction& install,
                   const CancelFlag* cancel = nullptr);

// Where unzip writes the file entry stored as `name` when extracting into
// `destDir`, or its refusal "zip contains invalid path: <name>".
Result<std::string> extractedPath(std::string_view destDir, std::string_view name);

}  // namespace virelune
