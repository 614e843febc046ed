#include "transfer/zstd_patch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/file_mapping.h"
#include "base/file_system.h"
#include "base/mapping_fault.h"
#include "base/scope_guard.h"
#include "transfer/sha256.h"

// The fixed output buffer (ZSTD_d_stableOutBuffer) and the frame header's
// largest size are in the library's experimental part.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace virelune {
namespace {

// The patch is fed to the decoder in pieces of this size: memory stays small,
// and each piece still holds many blocks.
constexpr std::size_t pieceSize = 128 * 1024;
constexpr int maxWindowLog = 31;
static_assert(maxPatchWindow == std::uint64_t{1} << maxWindowLog);

constexpr const char* windowTooLarge = "frame window larger than 2 GiB";

struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using DecoderContext = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// zstd's own name for `code`, lower-cased at its start as our causes are.
std::string zstdCause(std::size_t code) {
  std::string name = ZSTD_getErrorName(code);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// The cause for a frame that the decoder refused midway. A patch whose data
// does not fit the reference shows up either as data the decoder cannot
// make sense of (a match reaching before the reference, a frame longer than
// it said) or, when it decodes to other bytes, as a checksum that differs.
std::string decodeCause(std::size_t code) {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_checksum_wrong:
      return "checksum mismatch";
    case ZSTD_error_corruption_detected:
    case ZSTD_error_dictionary_wrong:
    case ZSTD_error_dstSize_tooSmall:
    case ZSTD_error_noForwardProgress_destFull:
      return "does not decode against the installed archive";
    default:
      return zstdCause(code);
  }
}

Result<PatchFrame> readFrame(const FileHandle& patch) {
  unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX];
  Result<std::size_t> got = readAt(patch, head, sizeof head, 0);
  if (!got) return std::unexpected(got.error());
  // Without a whole magic number there is no frame at all, whatever the
  // few bytes are.
  if (*got < 4) return fail("not a zstd frame");
  ZSTD_frameHeader header;
  const std::size_t read = ZSTD_getFrameHeader(&header, head, *got);
  if (ZSTD_isError(read)) {
    if (ZSTD_getErrorCode(read) == ZSTD_error_prefix_unknown) return fail("not a zstd frame");
    // A window past what the library itself can ever decode on this system.
    if (ZSTD_getErrorCode(read) == ZSTD_error_frameParameter_windowTooLarge) return fail(windowTooLarge);
    return fail(zstdCause(read));
  }
  if (read != 0) return fail("truncated patch");
  // A skippable frame carries no data; the patch must be the frame itself.
  if (header.frameType != ZSTD_frame) return fail("not a zstd frame");
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return fail("frame has no content size");
  if (header.checksumFlag == 0) return fail("frame has no checksum");
  if (header.windowSize > maxPatchWindow) return fail(windowTooLarge);
  return PatchFrame{header.frameContentSize, header.windowSize, true};
}

Result<DecoderContext> makeDecoder(const FileMapping& reference) {
  DecoderContext context(ZSTD_createDCtx());
  if (!context) return fail("zstd: not enough memory");
  // The output is one buffer the size of the whole result, so the decoder
  // reads its window from there instead of keeping a copy of its own, which
  // could be as large as the window (2 GiB).
  for (const auto& [parameter, value] : {std::pair{ZSTD_d_windowLogMax, maxWindowLog},
                                         std::pair{static_cast<ZSTD_dParameter>(ZSTD_d_stableOutBuffer), 1}}) {
    if (const std::size_t set = ZSTD_DCtx_setParameter(context.get(), parameter, value); ZSTD_isError(set)) {
      return fail(zstdCause(set));
    }
  }
  // Raw content, as the tool references it: whatever the archive begins with
  // is never taken for a dictionary's header.
  if (reference.size() > 0) {
    const std::size_t set = ZSTD_DCtx_refPrefix(context.get(), reference.data(), reference.size());
    if (ZSTD_isError(set)) return fail(zstdCause(set));
  }
  return context;
}

// The reference archive, opened as it is now: a plain file only.
struct Reference {
  FileHandle file;
  struct stat identity {};
};

Result<Reference> openReference(std::string_view path) {
  Reference reference;
  Result<FileHandle> file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  if (::fstat(file->fd(), &reference.identity) != 0) return std::unexpected(systemError("stat", file->path(), errno));
  reference.file = std::move(*file);
  return reference;
}

Result<FileMapping> mapReference(const Reference& reference) {
  const auto size = static_cast<std::uint64_t>(reference.identity.st_size);
  if (size > std::numeric_limits<std::size_t>::max())
    return std::unexpected(systemError("mmap", reference.file.path(), ENOMEM));
  // The mapping stays valid after the descriptor is closed.
  return mapFile(reference.file, static_cast<std::size_t>(size), MapAccess::read);
}

// Creates the output fresh at its final size, its blocks claimed, and maps
// it. It is never the reference: a new file under a name of ours cannot be,
// and the device and inode say so before anything is written.
Result<FileMapping> mapOutput(std::string_view path, std::uint64_t size, const Reference& reference) {
  Result<FileHandle> file = createFresh(path, O_RDWR, 0666);
  if (!file) return std::unexpected(file.error());
  struct stat identity {};
  if (::fstat(file->fd(), &identity) != 0) return std::unexpected(systemError("stat", file->path(), errno));
  if (identity.st_dev == reference.identity.st_dev && identity.st_ino == reference.identity.st_ino) {
    return fail("the output is the installed archive itself");
  }
  if (size > std::numeric_limits<std::size_t>::max()) return std::unexpected(systemError("mmap", file->path(), ENOMEM));
  if (auto allocated = allocateFile(*file, size); !allocated) return std::unexpected(allocated.error());
  return mapFile(*file, static_cast<std::size_t>(size), MapAccess::readWrite);
}

// One decoding step, run under the guard: it holds nothing that a fault
// would leave undone.
struct DecodeStep {
  ZSTD_DCtx* decoder;
  ZSTD_outBuffer* out;
  ZSTD_inBuffer* in;
  std::size_t result;
};

void decodeStep(void* context) {
  auto* step = static_cast<DecodeStep*>(context);
  step->result = ZSTD_decompressStream(step->decoder, step->out, step->in);
}

Result<void> decodeInto(const FileHandle& patch, const FileMapping& reference, const FileMapping& output,
                        ZSTD_DCtx* decoder, std::string_view pin, const CancelFlag* cancel) {
  std::optional<Sha256> hash;
  if (!pin.empty()) hash.emplace();
  // An empty result still needs a valid address for the decoder to hold.
  char none = 0;
  ZSTD_outBuffer out{output.size() > 0 ? output.data() : &none, output.size(), 0};
  const auto piece = std::make_unique_for_overwrite<char[]>(pieceSize);
  ZSTD_inBuffer in{piece.get(), 0, 0};
  std::uint64_t readOffset = 0;
  bool frameEnded = false;
  // Another program may shorten the installed archive while it is read
  // through its mapping, and the output is mapped too: such a touch fails
  // the patch instead of ending the run.
  MappingFaultGuard guard({&reference, &output});
  while (!frameEnded) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    if (in.pos == in.size) {
      Result<std::size_t> got = readAt(patch, piece.get(), pieceSize, readOffset);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return fail("truncated patch");
      readOffset += *got;
      in = ZSTD_inBuffer{piece.get(), *got, 0};
    }
    const std::size_t before = out.pos;
    DecodeStep step{decoder, &out, &in, 0};
    if (!guard.run(decodeStep, &step)) return fail("the installed archive changed while the patch was applied");
    if (ZSTD_isError(step.result)) return fail(decodeCause(step.result));
    // Hashed while the bytes just written are still in the cache.
    if (hash) hash->update(std::string_view(output.data() + before, out.pos - before));
    frameEnded = step.result == 0;
  }
  // The decoder checked the content size and the checksum; what follows the
  // frame is more than the publisher's tool writes.
  if (in.pos < in.size) return fail("trailing data after the frame");
  char extra;
  Result<std::size_t> more = readAt(patch, &extra, 1, readOffset);
  if (!more) return std::unexpected(more.error());
  if (*more > 0) return fail("trailing data after the frame");
  if (hash && !sameDigest(pin, hash->finish()))
    return fail("sha256 of the patched archive does not match the manifest");
  return commitMapping(output);
}

}  // namespace

Result<PatchFrame> readPatchFrame(std::string_view patchPath) {
  Result<FileHandle> patch = openRegularFile(patchPath);
  if (!patch) return std::unexpected(patch.error());
  return readFrame(*patch);
}

Result<void> applyPatch(std::string_view referencePath, std::string_view patchPath, std::string_view outPath,
                        std::string_view pin, const CancelFlag* cancel, std::optional<std::uint64_t> size) {
  Result<FileHandle> patch = openRegularFile(patchPath);
  if (!patch) return std::unexpected(patch.error());
  Result<PatchFrame> frame = readFrame(*patch);
  if (!frame) return std::unexpected(frame.error());
  // A frame may declare any size that fits the disk, however short it is
  // itself: with a length in the manifest, no other size is claimed.
  if (size && frame->contentSize != *size) {
    return fail("the patched archive would be " + std::to_string(frame->contentSize) + " bytes, not the manifest's " +
                std::to_string(*size));
  }
  adviseSequentialReads(*patch);

  Result<Reference> reference = openReference(referencePath);
  if (!reference) return std::unexpected(reference.error());
  Result<FileMapping> referenceMap = mapReference(*reference);
  if (!referenceMap) return std::unexpected(referenceMap.error());
  Result<DecoderContext> decoder = makeDecoder(*referenceMap);
  if (!decoder) return std::unexpected(decoder.error());

  // From here on the output holds room on the disk: every failure gives it
  // back, so a patch that fails never keeps the disk full.
  bool made = false;
  ScopeGuard dropOutput([&] {
    if (!made) (void)removeTree(outPath);
  });
  Result<FileMapping> output = mapOutput(outPath, frame->contentSize, *reference);
  if (!output) return std::unexpected(output.error());
  if (auto decoded = decodeInto(*patch, *referenceMap, *output, decoder->get(), pin, cancel); !decoded) {
    return decoded;
  }
  made = true;
  return {};
}

}  // namespace virelune
