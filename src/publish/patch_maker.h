#pragma once
// The patch of a new data archive against the one before: the frame the
// launcher's patch update applies (one zstd frame with its checksum and its
// content size, the old archive as its prefix), made with libzstd's own
// compressor as `zstd --patch-from=OLD NEW --long=31` makes it.

#include <string_view>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "publish/zip_writer.h"

namespace virelune {

// Writes the patch that turns the file at `referencePath` into the file at
// `newPath` to `dest` (created exclusively, mode 0644), with long-distance
// matching, a window that covers both archives (up to 2 GiB, the most a
// launcher accepts) and `threads` of zstd's workers. Fails with the file
// system's errors or "zstd: <zstd's error name>", and with "interrupted"
// soon after `cancel` is raised. On failure `dest` may hold a partial patch,
// which the caller removes.
Result<WrittenFile> makePatch(std::string_view referencePath, std::string_view newPath, std::string_view dest,
                              unsigned threads, const CancelFlag* cancel = nullptr);

}  // namespace virelune
