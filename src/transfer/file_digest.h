#pragma once
// The SHA-256 of a file on the disk, for the publisher's tools: the feed
// check compares a bundle's files with their seal, the release tool pins a
// file it carries over from the release before.

#include <string_view>

#include "base/error.h"
#include "transfer/sha256.h"

namespace virelune {

// The digest of the regular file at `path`, read from its start to its end.
// It is opened as openRegularFile opens (nothing that stands there, a FIFO
// say, can hold the reader); any failure is the file system's error.
Result<Sha256Digest> fileDigest(std::string_view path);

}  // namespace virelune
