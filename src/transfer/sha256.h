#pragma once
// SHA-256 of a stream of bytes, for the pins a manifest gives its downloads.
// It is the platform's own implementation (CommonCrypto on macOS, OpenSSL's
// libcrypto elsewhere), which uses the processor's SHA instructions where it
// has them, so hashing keeps up with a fast download.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace virelune {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Feeds bytes in any number of pieces; the digest is that of their
// concatenation.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far. The hasher is spent afterwards:
  // feed it no more.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest as 64 lower-case hex digits.
std::string toHex(const Sha256Digest& digest);

// Whether `hex` (64 hex digits, either case) spells `digest`. Any other text
// is not a match.
bool sameDigest(std::string_view hex, const Sha256Digest& digest);

}  // namespace virelune
