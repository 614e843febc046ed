#pragma once
// The head of one HTTP response, read line by line as libcurl hands it over.
//
// Owns: the fields of the head being read, and whether it is complete.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virelune {

// What the client takes from a head. A status line starts it from nothing, so
// an informational (1xx) head leaves nothing behind for the real one.
struct ResponseHead {
  int status = 0;
  // The code, a blank and the reason phrase ("404 Not Found"); over HTTP/2,
  // which has no reason phrase, the standard one for the code.
  std::string statusText;
  std::int64_t announcedLength = -1;        // Content-Length; -1 when absent or not a number
  std::string contentEncoding;              // every Content-Encoding field, joined by ", "
  bool chunked = false;                     // a Transfer-Encoding field lists "chunked"
  std::optional<std::string> location;      // the first Location field
  std::string etag;                         // the first ETag field, as sent
  std::string lastModified;                 // the first Last-Modified field
  bool acceptsByteRanges = false;           // an Accept-Ranges field lists "bytes"
  std::optional<std::string> contentRange;  // the first Content-Range field
  // The blank line ending the final head has come; what follows the body
  // (trailers) is not read.
  bool complete = false;
};

// Reads one line of a head, line end included. Returns true when this line
// completed the final head.
bool readHeadLine(ResponseHead& head, std::string_view line);

// Whether a body marked with `contentEncoding` (a head's field, as joined
// above) is decoded: only when the server answers with the one encoding
// offered, alone. A list, another encoding or an unknown label is handed
// over as sent. The feed check asks the same to tell a publisher so.
bool isGzipEncoded(std::string_view contentEncoding);

}  // namespace virelune
