#pragma once
// The version record "versions.txt": which version of each component is
// installed. Versions are opaque texts, only ever compared for equality.
//
// As written, the file is exactly "setup=%s\naudio=%s\ngame=%s\n". As read, it
// is lenient: blanks around keys and values, keys in any case, lines in any
// order, unknown keys and lines without "=" are all accepted.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flush_sink.h"

namespace virelune {

// An empty field means no version is recorded for that component.
struct versions {
  std::string setup;
  std::string audio;
  std::string game;

  bool operator==(const versions&) const = default;
};

// Reads the record at `path`. Never fails: a file that cannot be opened gives
// the empty record, and a read failure or a line of 65,536 bytes or more ends
// the reading with what the lines before it set.
versions loadVersions(std::string_view path);

// Writes the record to `path` with replaceFile: into "<path>.tmp", flushed,
// renamed over `path`, its folder flushed. A power cut leaves the old record
// or the new one, and the new one names only what the updaters before it
// flushed. A new record gets mode 0644 (before the umask), an existing one
// keeps its permission bits. Returns the file system's error, naming the
// path; on failure the old record stays as it was.
Result<void> saveVersions(std::string_view path, const versions& v);
// saveVersions with the record's flushes and barrier handed to `flushes`.
Result<void> saveVersions(std::string_view path, const versions& v, FlushSink& flushes);

// Whether the component is to be installed from the manifest: never when the
// remote version is blank, always when nothing is recorded locally, otherwise
// when the two differ once trimmed. There is no version order, so an older
// remote version is installed too.
bool shouldUpdate(std::string_view local, std::string_view remote);

}  // namespace virelune
