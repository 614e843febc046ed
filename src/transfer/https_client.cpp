#include "transfer/https_client.h"

namespace virelune {

struct HttpsTransfer {};

void HttpsTransferDeleter::operator()(HttpsTransfer* transfer) const { delete transfer; }

Result<HttpsResponse> httpsGet(std::string_view url) {
  return fail("Get \"" + std::string(url) + "\": not implemented yet");
}

BodyRead readBody(HttpsResponse&, std::span<char>) {
  return {0, BodyRead::Outcome::failed, Error{"not implemented yet"}};
}

}  // namespace virelune
