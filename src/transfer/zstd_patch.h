#pragma once
// Patch updates: a new data archive delivered as the difference from the
// installed one, in the form the standard tool makes
// (`zstd --patch-from=OLD NEW --long=31 -19 -o PATCH`, frame checksum on):
// one zstd frame that decodes to the new archive with the old one as its
// reference. Applying one takes little memory whatever the archive's size:
// the reference and the result are mapped files, and the patch is read in
// small pieces.
//
// Every failure is a short lower-case cause, meant to be shown as "Patch not
// usable (<cause>); downloading the whole archive":
//   "not a zstd frame", "truncated patch", "frame has no content size",
//   "frame has no checksum", "frame window larger than 2 GiB",
//   "trailing data after the frame", "the patched archive would be <n>
//   bytes, not the manifest's <m>", "the output is the installed archive
//   itself", "the installed archive changed while the patch was applied",
//   "does not decode against the installed archive", "checksum mismatch",
//   "sha256 of the patched archive does not match the manifest",
//   "interrupted", zstd's own error name for anything else it refuses
//   (lower-case), and file-system errors ("open <path>: <reason>").

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/error.h"

namespace virelune {

// The largest window a patch may ask for: frames that reach back further
// would need a reference beyond what `--long=31` makes.
inline constexpr std::uint64_t maxPatchWindow = std::uint64_t{1} << 31;

// What the head of a patch file says (the first zstd frame's header).
struct PatchFrame {
  std::uint64_t contentSize = 0;  // the size of the patched archive
  std::uint64_t windowSize = 0;
  bool hasChecksum = false;
};

// Reads the first frame header of the file at `patchPath`. Fails when the
// file is not a zstd frame ("not a zstd frame", also for a skippable frame),
// ends inside the header ("truncated patch"), has no content size, has no
// checksum, or its window is larger than 2 GiB (the causes above), or with
// zstd's name for a header it cannot read.
Result<PatchFrame> readPatchFrame(std::string_view patchPath);

// Decodes the patch at `patchPath` against the reference file `referencePath`
// (the installed archive of the version the patch is from) into `outPath`
// (created fresh, see createFresh, mode 0666 before the umask, its blocks
// claimed on the disk before anything is decoded), checking the frame's
// checksum and, when `pin` (64 hex digits) is given, the SHA-256 of the
// result as it is written. The file must hold exactly one frame. With a
// `size` (the manifest's length of the archive) a frame that declares any
// other content size fails with "the patched archive would be <n> bytes, not
// the manifest's <size>" and claims nothing. The patch and the reference must
// be plain files ("open <path>: not a regular file"), and the reference is
// never the output ("the output is the installed archive itself"). The patch
// is checked before `outPath` is touched; on any failure after that
// `outPath` is removed, so a failed patch holds no room on the disk. A
// reference shortened by another program during the apply fails it with
// "the installed archive changed while the patch was applied", never a
// crash. A raised `cancel` stops it with "interrupted". On success the
// result is handed to the file system but not flushed: the caller's flush
// before the rename does that.
Result<void> applyPatch(std::string_view referencePath, std::string_view patchPath, std::string_view outPath,
                        std::string_view pin = {}, const CancelFlag* cancel = nullptr,
                        std::optional<std::uint64_t> size = std::nullopt);

}  // namespace virelune
