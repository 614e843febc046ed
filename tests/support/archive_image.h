#pragma once
// Archive images and indexes for the tests of updates that fetch only the
// entries that changed: an image is the archive with every entry's bytes
// zeroed but those of the records asked for, as a sparse download of its
// tail and of some entries' spans leaves it; an index is the one a
// publisher serves beside an archive of ZipItems.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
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

// Index lines: a file holding `content` (its size, CRC-32 and SHA-256), a
// link, a folder.
IndexEntry indexedFile(std::string_view path, std::string_view content, std::uint32_t mode = 0644);
IndexEntry indexedLink(std::string_view path, std::string_view target);
IndexEntry indexedFolder(std::string_view path);

}  // namespace virelune::testing
