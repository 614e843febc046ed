#pragma once
// Replacing a small file so that a power cut at any moment leaves either its
// old content or its new one on the disk, never an empty or partial file.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flush_sink.h"

namespace virelune {

// Writes `content` to "<path>.tmp", flushes it with a barrier through the
// drive's cache (syncThroughCache), renames it over `path` and flushes the
// folder, so that once this returns the new content is what `path` holds on
// the disk. A new file gets `mode` (before the umask); an existing one keeps
// its permission bits. On a failure `path` is as it was and the temporary
// file is removed; the errors are the file system's ("open <path>.tmp: ...",
// "fsync <path>.tmp: ...", "rename <path>.tmp <path>: ...").
//
// Where a rename cannot serve, `path` is rewritten in place (created or
// truncated, written, flushed when it is a plain file, closed), with the
// errors of a plain rewrite:
// - a plain file that cannot be opened for writing stays as it is, with the
//   error of that open ("open <path>: ...");
// - a link is written through in place (a rename would put a file in place
//   of the link), and a folder fails as "open <path>: Is a directory";
// - when "<path>.tmp" cannot be created because the folder cannot hold it (a
//   missing folder, "Not a directory", a folder that takes no new names, a
//   name too long) the rewrite in place reports or gets past what stands in
//   the way.
// A FIFO, socket or device at `path` is replaced by a plain file through the
// temporary file, as a plain file is. "<path>.tmp" is created fresh
// (createFresh): whatever stands there is removed, never followed. When it
// cannot be created or written for any other reason (no room, an I/O error)
// the file system's error is returned and `path` stays whole.
// A power cut during a rewrite in place can leave the file short; since it
// is flushed like the rest, it still never holds more than was written.
Result<void> replaceFile(std::string_view path, std::string_view content, mode_t mode);

// The temporary name replaceFile writes `path` through: "<path>.tmp".
std::string temporaryPathOf(std::string_view path);

// replaceFile with its barrier and its folder's flush handed to `flushes`.
Result<void> replaceFile(std::string_view path, std::string_view content, mode_t mode, FlushSink& flushes);

}  // namespace virelune
