#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace virelune {

Error systemError(std::string_view op, std::string_view path, int errnum) {
  std::string message;
  message.reserve(op.size() + path.size() + 32);
  message.append(op).append(" ").append(path).append(": ").append(std::strerror(errnum));
  return Error{std::move(message), errnum == ENOENT ? ErrorKind::notFound : ErrorKind::failure, errnum};
}

}  // namespace virelune
