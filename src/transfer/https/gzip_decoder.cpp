#include "transfer/https/gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace virelune {

struct GzipDecoder {
  z_stream stream{};
  // Inside a member: some of it has been read and its end has not.
  bool inMember = false;
  // A member ended; the next input byte starts another one.
  bool memberEnded = false;

  GzipDecoder() = default;
  // zlib keeps a pointer back to `stream`, so the decoder never moves.
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder() { inflateEnd(&stream); }
};

void GzipDecoderDeleter::operator()(GzipDecoder* decoder) const { delete decoder; }

namespace {

Error zlibError(const z_stream& stream, int code) {
  std::string cause = stream.msg != nullptr ? stream.msg : zError(code);
  return Error{"gzip: " + cause};
}

}  // namespace

Result<GzipDecoderPtr> makeGzipDecoder() {
  GzipDecoderPtr decoder(new GzipDecoder);
  // 32 on top of the window size lets zlib take the gzip wrapper (and, as
  // other HTTP clients do for this label, a zlib one) from the data itself.
  const int code = inflateInit2(&decoder->stream, MAX_WBITS + 32);
  if (code != Z_OK) return std::unexpected(zlibError(decoder->stream, code));
  return decoder;
}

Result<GzipStep> decodeGzip(GzipDecoder& decoder, std::span<const char> in, std::span<char> out) {
  z_stream& stream = decoder.stream;
  GzipStep step;
  while (step.produced < out.size()) {
    if (decoder.memberEnded) {
      if (step.consumed == in.size()) break;
      // Another member follows the one that ended.
      inflateReset(&stream);
      decoder.memberEnded = false;
    }
    const std::span<const char> input = in.subspan(step.consumed);
    const std::span<char> output = out.subspan(step.produced);
    // zlib's sizes are unsigned int; larger spans are taken in turns.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT_MAX));
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(output.size(), UINT_MAX));
    const uInt inBefore = stream.avail_in;
    const uInt outBefore = stream.avail_out;
    const int code = inflate(&stream, Z_NO_FLUSH);
    const std::size_t taken = inBefore - stream.avail_in;
    const std::size_t made = outBefore - stream.avail_out;
    step.consumed += taken;
    step.produced += made;
    if (taken > 0) decoder.inMember = true;
    if (code == Z_STREAM_END) {
      decoder.inMember = false;
      decoder.memberEnded = true;
      continue;
    }
    if (code == Z_BUF_ERROR || (code == Z_OK && taken == 0 && made == 0)) break;  // needs more input
    if (code != Z_OK) return std::unexpected(zlibError(stream, code));
  }
  return step;
}

Result<void> finishGzip(const GzipDecoder& decoder) {
  if (decoder.inMember) return fail(std::string(unexpectedEof));
  return {};
}

}  // namespace virelune
