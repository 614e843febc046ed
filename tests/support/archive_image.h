#pragma once
// Archive images and indexes for the tests of updates that fetch only the
// entries that changed: an image is the archive with every entry's bytes
// zeroed but those of the records asked for, as a sparse download of its
// tail and of some entries' spans leaves it; an index is the one a
// publisher serves beside an archive of ZipItems.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "metadata/archive_index.h"
#include "support/zip_builder.h"

namespace virelune::testing {

// `archive` (the bytes of a ZIP) with the span of every entry that is not in
// `kept` (from its local header to the next one in offset order, or to the
// central directory) made zeros. Fails the current test when `archive` has
// no central directory.
std::string imageOf(const std::string& archive, const std::set<std::uint64_t>& kept);

// The index of an archive of `items` (zipOf's), in their order: each
// file's mode, size, CRC-32 and SHA-256, each link's target, each folder.
ArchiveIndex indexFor(const std::vector<ZipItem>& items);

// The kept index of a copy installed from `items`: the entries whose names
// begin with `prefix`, that prefix taken off, the folders left out.
ArchiveIndex keptIndexFor(const std::vector<ZipItem>& items, const std::string& prefix = "");

}  // namespace virelune::testing
