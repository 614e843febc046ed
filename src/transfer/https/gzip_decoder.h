#pragma once
// Decodes a gzip-encoded response body as it streams in, into buffers of the
// reader's size: memory stays bounded whatever the compression ratio, since
// nothing is decoded ahead of the reader. Used by the HTTPS client, which
// decodes a body only when it is labelled with exactly the gzip encoding it
// offered.

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"

namespace virelune {

struct GzipDecoder;

struct GzipDecoderDeleter {
  void operator()(GzipDecoder* decoder) const;
};
using GzipDecoderPtr = std::unique_ptr<GzipDecoder, GzipDecoderDeleter>;

// A decoder at the start of a body. Like zlib's own gzip readers it takes a
// body of several gzip members, one after the other, as one stream.
Result<GzipDecoderPtr> makeGzipDecoder();

struct GzipStep {
  std::size_t consumed = 0;  // encoded bytes taken from the input
  std::size_t produced = 0;  // decoded bytes stored in the output
};

// Decodes from `in` into `out` until the input is used up or the output is
// full. Decoded data can wait inside the decoder, so a call with empty input
// can still produce bytes. Corrupt data fails with "gzip: <what zlib found>".
Result<GzipStep> decodeGzip(GzipDecoder& decoder, std::span<const char> in, std::span<char> out);

// Called when the encoded body has ended: fails with "unexpected EOF" when it
// ended inside a member. An empty body is no member at all and ends well.
Result<void> finishGzip(const GzipDecoder& decoder);

}  // namespace virelune
