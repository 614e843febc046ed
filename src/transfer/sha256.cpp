#include "transfer/sha256.h"

#include <cstdlib>

#include "base/text.h"

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/evp.h>
#endif

namespace virelune {

#if defined(__APPLE__)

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

#else

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
};

// libcrypto fails these calls only when it cannot allocate its context or
// the algorithm is unavailable, which leaves no digest to trust: stop
// rather than compare against a wrong one.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 || length != digest.size()) std::abort();
  return digest;
}

#endif

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

std::string toHex(const Sha256Digest& digest) {
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) appendHex(hex, byte, false);
  return hex;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool sameDigest(std::string_view hex, const Sha256Digest& digest) {
  if (hex.size() != digest.size() * 2) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hexValue(hex[2 * i]);
    const int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0 || ((high << 4) | low) != digest[i]) return false;
  }
  return true;
}

}  // namespace virelune
