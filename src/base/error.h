#pragma once
// Error values: every fallible operation returns Result<T>, which holds the
// value on success and an Error otherwise. Errors travel up unchanged; only
// main turns one into the final console line.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace virelune {

// What kind of failure an Error is, for the few callers that must react to
// one kind differently. Everything else is `failure`.
enum class ErrorKind {
  failure,
  lineTooLong,  // the line reader met a line at or above its limit
  notFound,     // a POSIX call found no entry at the path (ENOENT)
  // A transfer that ended early in a way a new attempt may get past: it
  // stalled, its connection was reset or cut, its body came short, or its
  // TLS or HTTP/2 stream failed.
  transient,
  // An update that fetches only what changed met something that does not
  // fit that way (a server that ignores ranges, an index that does not
  // match its archive, ...): the update takes the whole archive instead.
  // The message is the reason a player is shown.
  misfit,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::failure;
  // The errno of the POSIX call that failed, 0 for any other error: what a
  // caller that must tell "the folder takes no such name" from "the disk is
  // full" asks of an error, never of its words.
  int code = 0;
};

// std::expected with one addition: a call whose Result is dropped does not
// compile (the build makes -Wunused-result an error), so no failure goes
// unseen by accident. A failure that is ignored on purpose is cast to void
// with a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// The cause of a stream that ends before the data it announced: a body
// shorter than its Content-Length or its gzip member, a ZIP entry shorter
// than its recorded size. Readers of both kinds word it alike.
inline constexpr std::string_view unexpectedEof = "unexpected EOF";

// Shorthand for the failed side of a Result.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::failure) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

// An error from a POSIX call, worded the way the system's tools word it:
// "<op> <path>: <reason>", for example "open /a/versions.txt: Is a directory".
// Its kind is notFound for ENOENT, so that a caller can tell a file that is
// not there from one that cannot be read.
Error systemError(std::string_view op, std::string_view path, int errnum);

}  // namespace virelune
