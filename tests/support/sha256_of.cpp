#include "support/sha256_of.h"

#include "transfer/sha256.h"

namespace virelune::testing {

std::string sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return toHex(hash.finish());
}

}  // namespace virelune::testing
