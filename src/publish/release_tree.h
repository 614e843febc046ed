#pragma once
// What a folder of the release holds, as the entries of its ZIP archive: read
// from the disk as it is, links never followed, refused where the launcher
// would refuse what it unpacks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/zip_writer.h"

namespace virelune {

struct ReleaseTree {
  // In byte order of their stored names (a folder's with its trailing "/"),
  // the top folder first.
  std::vector<PackedEntry> entries;
  // The newest modification time of anything in the tree, in seconds since
  // the epoch.
  std::int64_t newestChange = 0;
};

// The tree at `root`, stored below the top-level folder `top`
// ("Virelune.app", "Audio"). AppleDouble files ("._<name>" beginning with
// their magic) are metadata and left out. Refused: a name with a control
// character ("<stored name>: name with a control character") or a link
// whose target has one ("<stored name>: link target with a control
// character"), which no index line can hold, anything but
// folders, files and links ("<path>: not a file, folder or link"), and
// whatever the launcher's extraction would refuse, with its own message,
// decided by its own rules (planExtraction): a name it cannot place ("zip
// contains invalid path: <name>"), a link that leaves what it unpacks, and
// with `confineLinks` (the bundle, which the setup update moves away from
// where it was unpacked) a link that leaves `top` ("zip contains invalid
// link: <name> -> <target>"), judged by the names and again on the disk
// (disk_links.h), as the updaters judge them once unpacked.
Result<ReleaseTree> readReleaseTree(std::string_view root, std::string_view top, bool confineLinks);

}  // namespace virelune
