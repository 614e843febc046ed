#pragma once
// A file served as a web server or a CDN serves one, for the tests of
// resumed downloads and of archives fetched by ranges: with a strong ETag,
// and with byte ranges when offered ("bytes=<first>-" or
// "bytes=<first>-<last>", honoured only while If-Range names the current
// ETag). How it is served can be changed to what other hosts do: no
// Accept-Ranges, ranges ignored, a weak ETag or none, a gzip-encoded body,
// a body without a length. Each request meets the next fault of a plan made
// by the test: the connection cut once the file's bytes up to an offset have
// gone out, a stall there (held until the test releases it or the server
// stops), an orderly end there, an answer of a given status, or the file
// replaced once this request has been answered. Requests after the plan are
// served whole. Faults are placed by byte offsets, never by time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/tls_server.h"

namespace virelune::testing {

struct FileFault {
  enum class Kind { none, cutAt, stallAt, endAt, status };
  Kind kind = Kind::none;
  std::uint64_t offset = 0;  // cutAt, stallAt, endAt: the file offset reached first
  int status = 0;            // status: the code answered, without a body
  // After this request the file is `replacement` (with a new ETag).
  std::optional<std::string> replacement = {};
};

FileFault cutAt(std::uint64_t offset);
FileFault stallAt(std::uint64_t offset);
// The body ends in order at `offset` (with a length-less body, its last
// chunk comes there; otherwise the TLS connection is closed in order).
FileFault endAt(std::uint64_t offset);
FileFault answerStatus(int status);
FileFault served();

// How the file is served. The default is a host that does everything a
// ranged fetch needs.
struct ServedAs {
  bool acceptRanges = true;                                    // the answers carry Accept-Ranges: bytes
  bool honourRanges = true;                                    // a Range (with a fitting If-Range) gets a 206
  enum class Etag { strong, weak, none } etag = Etag::strong;  // none: Last-Modified only
  bool gzip = false;     // the body gzip-encoded, with Content-Encoding (ranges never)
  bool chunked = false;  // the body without a Content-Length, in chunks
};

class RangedFile {
 public:
  // Without `offerRanges`: no Accept-Ranges, and ranges ignored.
  explicit RangedFile(std::string body, bool offerRanges = true);
  RangedFile(std::string body, ServedAs style);

  // What serves the file; route it at any path of a TlsServer.
  Handler handler();
  // The next requests meet these faults, one each, in order.
  void plan(std::vector<FileFault> faults);
  // Lets every stalled reply end (they hang up).
  void release();

  // The Range each request carried, "" for none, in order.
  std::vector<std::string> ranges() const;
  // The If-Range each request carried, "" for none, in order.
  std::vector<std::string> ifRanges() const;
  // The Accept-Encoding each request carried, "" for none, in order.
  std::vector<std::string> acceptEncodings() const;
  std::string body() const;
  std::string etag() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace virelune::testing
