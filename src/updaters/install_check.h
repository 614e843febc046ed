#pragma once
// Whether an installed component still is what its kept index says, told
// from status queries alone: one lstat per path (and per folder on the way),
// one readlink per link, no file read. It runs at every start, so it must
// stay cheap for a bundle of thousands of files.

#include <string>
#include <string_view>
#include <vector>

#include "metadata/archive_index.h"

namespace virelune {

// How an entry differs from its line.
enum class Damage {
  missing,     // nothing at the path, or a folder on the way is not a real folder
  kind,        // something of another kind stands there (a link for a file, a FIFO, ...)
  size,        // a file of another size
  executeBit,  // a file whose owner execute bit differs from its mode (755 has it, 644 not)
  target,      // a link with another target
};

// "missing", "kind", "size", "execute bit", "target".
std::string_view damageName(Damage damage);

struct DamagedEntry {
  std::string path;  // as the index gives it
  Damage damage;

  bool operator==(const DamagedEntry&) const = default;
};

// The entries of `index` (paths relative to `root`, cleaned, as
// readKeptIndex accepts them) that the disk below `root` fails, in the
// index's order; none when the component is whole. A file must be a
// regular file of its size with its execute bit, a link a link with exactly
// its target, a folder a folder; every folder on an entry's way must be a
// real folder, not a link or anything else, so that nothing is judged
// through a link planted in the tree. Nothing is followed, and nothing is
// written.
std::vector<DamagedEntry> checkInstalled(std::string_view root, const ArchiveIndex& index);

}  // namespace virelune
