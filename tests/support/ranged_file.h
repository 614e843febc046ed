#pragma once
// A file served as a web server or a CDN serves one, for the tests of
// resumed downloads: with a strong ETag, and with byte ranges when offered
// (Range honoured only while If-Range names the current ETag). Each request
// meets the next fault of a plan made by the test: the connection cut once
// the file's bytes up to an offset have gone out, a stall there (held until
// the test releases it or the server stops), an answer of a given status, or
// the file replaced once this request has been answered. Requests after the
// plan are served whole. Faults are placed by byte offsets, never by time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/tls_server.h"

namespace virelune::testing {

struct FileFault {
  enum class Kind { none, cutAt, stallAt, status };
  Kind kind = Kind::none;
  std::uint64_t offset = 0;  // cutAt, stallAt: the file offset reached first
  int status = 0;            // status: the code answered, without a body
  // After this request the file is `replacement` (with a new ETag).
  std::optional<std::string> replacement = {};
};

FileFault cutAt(std::uint64_t offset);
FileFault stallAt(std::uint64_t offset);
FileFault answerStatus(int status);
FileFault served();

class RangedFile {
 public:
  explicit RangedFile(std::string body, bool offerRanges = true);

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
  std::string body() const;
  std::string etag() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace virelune::testing
