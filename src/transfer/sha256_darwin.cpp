// SHA-256 from CommonCrypto, which every macOS has in its system library.
// This file takes the place of sha256_posix.cpp on Apple (CMakeLists.txt
// picks one of the two).

#include <CommonCrypto/CommonDigest.h>

#include "transfer/sha256.h"

namespace virelune {

// CommonCrypto's context is a plain struct; it needs no release.
struct Sha256::State {
  CC_SHA256_CTX context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { CC_SHA256_Init(&state_->context); }

void Sha256::update(std::string_view bytes) {
  // CC_SHA256_Update takes a 32-bit length.
  constexpr std::size_t most = 1u << 30;
  while (!bytes.empty()) {
    const std::size_t piece = bytes.size() < most ? bytes.size() : most;
    CC_SHA256_Update(&state_->context, bytes.data(), static_cast<CC_LONG>(piece));
    bytes.remove_prefix(piece);
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  CC_SHA256_Final(digest.data(), &state_->context);
  return digest;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

}  // namespace virelune
