// SHA-256 from OpenSSL's libcrypto, off Apple. sha256_darwin.cpp takes this
// file's place on Apple (CMakeLists.txt picks one of the two).

#include <openssl/evp.h>

#include <cstdlib>

#include "transfer/sha256.h"

namespace virelune {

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

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

}  // namespace virelune
