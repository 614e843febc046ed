#include "publish/patch_maker.h"

#include <fcntl.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>

#include "base/file_mapping.h"
#include "base/file_system.h"
#include "transfer/sha256.h"
#include "transfer/zstd_patch.h"

namespace virelune {
namespace {

// The level of `zstd -19`, the one publishers made patches with by hand: the
// patch is made once and fetched by every player, so its size matters more
// than the minutes it takes.
constexpr int patchLevel = 19;

struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using EncoderContext = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

std::unexpected<Error> zstdFailure(std::size_t code) { return fail("zstd: " + std::string(ZSTD_getErrorName(code))); }

Result<FileMapping> mapWhole(std::string_view path) {
  Result<FileHandle> file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  Result<std::uint64_t> size = fileSize(*file);
  if (!size) return std::unexpected(size.error());
  return mapFile(*file, static_cast<std::size_t>(*size), MapAccess::read);
}

}  // namespace

Result<WrittenFile> makePatch(std::string_view referencePath, std::string_view newPath, std::string_view dest,
                              unsigned threads, const CancelFlag* cancel) {
  Result<FileMapping> reference = mapWhole(referencePath);
  if (!reference) return std::unexpected(reference.error());
  Result<FileMapping> input = mapWhole(newPath);
  if (!input) return std::unexpected(input.error());
  Result<FileHandle> out = createFresh(dest, O_WRONLY, 0644);
  if (!out) return std::unexpected(out.error());

  EncoderContext context(ZSTD_createCCtx());
  if (!context) return fail("zstd: out of memory");
  ZSTD_CCtx* cctx = context.get();
  // The window must reach from the end of the new archive back to the start
  // of the old one for every match to count; the launcher takes up to 2 GiB,
  // and zstd no window below 1 KiB (its smallest window log, 10).
  const std::uint64_t span = std::max<std::uint64_t>(reference->size() + input->size(), 1);
  const int windowLog =
      std::clamp(static_cast<int>(std::bit_width(span - 1)), 10, static_cast<int>(std::countr_zero(maxPatchWindow)));
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, patchLevel}, std::pair{ZSTD_c_enableLongDistanceMatching, 1},
        std::pair{ZSTD_c_windowLog, windowLog}, std::pair{ZSTD_c_checksumFlag, 1},
        std::pair{ZSTD_c_contentSizeFlag, 1}}) {
    if (const std::size_t code = ZSTD_CCtx_setParameter(cctx, parameter, value); ZSTD_isError(code)) {
      return zstdFailure(code);
    }
  }
  // A library built without threads refuses workers; it then compresses on
  // this thread alone, to the same kind of frame.
  if (threads > 1) (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(threads));
  if (const std::size_t code = ZSTD_CCtx_setPledgedSrcSize(cctx, input->size()); ZSTD_isError(code)) {
    return zstdFailure(code);
  }
  if (const std::size_t code = ZSTD_CCtx_refPrefix(cctx, reference->data(), reference->size()); ZSTD_isError(code)) {
    return zstdFailure(code);
  }

  Sha256 hash;
  std::uint64_t written = 0;
  std::string buffer(ZSTD_CStreamOutSize() * 8, '\0');
  ZSTD_inBuffer in{input->data(), input->size(), 0};
  for (;;) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    ZSTD_outBuffer outBuffer{buffer.data(), buffer.size(), 0};
    const std::size_t left = ZSTD_compressStream2(cctx, &outBuffer, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return zstdFailure(left);
    const std::string_view piece(buffer.data(), outBuffer.pos);
    hash.update(piece);
    written += piece.size();
    if (Result<void> w = writeAll(*out, piece); !w) return std::unexpected(w.error());
    if (left == 0) break;
  }
  if (Result<void> closed = closeFile(*out); !closed) return std::unexpected(closed.error());
  return WrittenFile{written, toHex(hash.finish())};
}

}  // namespace virelune
