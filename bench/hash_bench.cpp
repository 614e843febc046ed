// The SHA-256 that pins are checked with, next to libsodium's own, on the
// same bytes in memory: the one place a bench program prints a figure
// itself, since only the hashing is to be timed, not the process around it.
//
// usage: hash_bench   (prints one line per implementation, in MB/s)

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "transfer/sha256.h"

namespace {

constexpr std::size_t bufferBytes = 256u << 20;
constexpr std::size_t piece = 32768;  // what a download hands over at a time
constexpr int rounds = 5;

template <class Hash>
double bestMBps(const std::string& data, Hash hash) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    hash(data);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(data.size()) / 1e6 / seconds);
  }
  return best;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  std::string data(bufferBytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);

  volatile unsigned char sink = 0;
  const double ours = bestMBps(data, [&](const std::string& bytes) {
    virelune::Sha256 hash;
    for (std::size_t at = 0; at < bytes.size(); at += piece) hash.update(std::string_view(bytes).substr(at, piece));
    sink = sink ^ hash.finish()[0];
  });
  const double sodium = bestMBps(data, [&](const std::string& bytes) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                std::min(piece, bytes.size() - at));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    sink = sink ^ digest[0];
  });
  std::printf("  SHA-256 of %zu MiB in %zu KiB pieces, best of %d:\n", bufferBytes >> 20, piece >> 10, rounds);
  std::printf("  platform's (libcrypto)  %8.1f MB/s\n", ours);
  std::printf("  libsodium's             %8.1f MB/s   platform's/libsodium's %.2fx\n", sodium, ours / sodium);
  return 0;
}
