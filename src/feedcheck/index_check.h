#pragma once
// An archive's published index held against the archive itself: the index
// fetched as a launcher fetches it, the archive's own entries read with the
// one ZIP reader, and the first place where the two part. Only looks: what
// it sees is judged in verdict_rules.

#include <optional>
#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "feedcheck/local_feed.h"
#include "metadata/archive_index.h"

namespace virelune {

// The index the archive at `zipPath` has: one entry per entry of its central
// directory, in that order, each under its stored name, with its kind as
// the extraction tells it, a file's recorded mode (indexedMode), size and
// CRC-32 and the SHA-256 of its data as read, a link's data as its target.
// Every entry's data is read through the extraction's own reader, which
// checks its size and CRC-32 on the way. Fails with the reader's error, or
// "interrupted" once `cancel` is raised.
Result<ArchiveIndex> indexOfArchive(std::string_view zipPath, const CancelFlag* cancel = nullptr);

// The first difference between `served` (the index as published) and
// `actual` (indexOfArchive), in order: an entry's path, then its kind, mode,
// size, CRC-32, SHA-256 or link target, then a count that differs; none when
// the two are the same.
std::optional<std::string> firstIndexDifference(const ArchiveIndex& served, const ArchiveIndex& actual);

// The text of the index served beside the archive at `archiveUrl`: read
// from the folder that stands for it with `local`, fetched otherwise as the
// launcher fetches it (fetchIndexText of transfer/index_fetch.h, its
// misfits worded as the launcher words them). Text larger than
// maxIndexBytes is refused unread, as parseIndex refuses it.
Result<std::string> fetchIndexText(std::string_view archiveUrl, const LocalFeed* local, const CancelFlag* cancel);

}  // namespace virelune
