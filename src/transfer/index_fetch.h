#pragma once
// The index a publisher serves beside an archive ("<archive URL>.index",
// metadata/archive_index.h), fetched into memory and checked against the pin
// the manifest line gives it. Anything but a fitting index is a misfit: the
// update then takes the whole archive, as it would without an index.

#include <string_view>

#include "base/error.h"
#include "metadata/archive_index.h"
#include "transfer/https/https_client.h"

namespace virelune {

// GETs "<archiveUrl>.index" (with the gzip offer, as any small body) and
// reads it whole, without a progress line and without leaving anything on
// the disk. Fails with ErrorKind::misfit and
//   `index of "<archiveUrl>" not available: <status text>` for a status of
//     400 or more (every status below counts as the index);
//   `index of "<archiveUrl>" is larger than 16 MiB` for a body, announced or
//     read, over maxIndexBytes (the rest is never read);
//   `sha256 of "<archiveUrl>.index" does not match the manifest` when its
//     SHA-256 is not `pin` (64 hex digits, either case);
//   parseIndex's message when the text is not an index.
// A request or a body read that fails (no response, a cut, a stall) is the
// client's error as it is, not a misfit: the network failed, not the index.
// The text served at "<archiveUrl>.index", as fetchIndex reads it before
// it checks the pin: the two "index of ..." misfits above, or the client's
// error. The publisher's feed check reads it the same way.
Result<std::string> fetchIndexText(std::string_view archiveUrl, const HttpsOptions& options = {});

Result<ArchiveIndex> fetchIndex(std::string_view archiveUrl, std::string_view pin, const HttpsOptions& options = {});

}  // namespace virelune
