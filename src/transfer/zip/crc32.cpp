#include "transfer/zip/crc32.h"

#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define VIRELUNE_CRC32_FOLD 1
#endif

namespace virelune {
namespace {

std::uint32_t zlibCrc32(std::uint32_t crc, const unsigned char* data, std::size_t length) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, length));
}

#ifdef VIRELUNE_CRC32_FOLD

// Folding with carry-less multiplication over the bit-reflected polynomial
// 0x04C11DB7: four 128-bit lanes are folded 512 bits forward per step, then
// into one lane, then reduced to 32 bits (Barrett). The constants are powers
// of x modulo the polynomial, bit-reflected, as the method requires.
#define VIRELUNE_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

VIRELUNE_FOLD_TARGET inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Carries `lane` forward by the distance `k` stands for and adds `next`.
VIRELUNE_FOLD_TARGET inline __m128i fold(__m128i lane, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// `state` is the inverted CRC; `length` is a multiple of 16, at least 64.
VIRELUNE_FOLD_TARGET std::uint32_t foldCrc32(std::uint32_t state, const unsigned char* data, std::size_t length) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load(data + 16);
  __m128i x3 = load(data + 32);
  __m128i x4 = load(data + 48);
  data += 64;
  length -= 64;
  while (length >= 64) {
    x1 = fold(x1, k1k2, load(data));
    x2 = fold(x2, k1k2, load(data + 16));
    x3 = fold(x3, k1k2, load(data + 32));
    x4 = fold(x4, k1k2, load(data + 48));
    data += 64;
    length -= 64;
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (length >= 16) {
    x1 = fold(x1, k3k4, load(data));
    data += 16;
    length -= 16;
  }

  // 128 bits to 64.
  __m128i x2r = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, low32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5, 0x00), x2r);
  // Barrett reduction to 32 bits.
  x2r = _mm_and_si128(x1, low32);
  x2r = _mm_clmulepi64_si128(x2r, poly, 0x10);
  x2r = _mm_and_si128(x2r, low32);
  x2r = _mm_clmulepi64_si128(x2r, poly, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Asks the processor itself (CPUID leaf 1). __builtin_cpu_supports would
// read a table that the compiler's runtime library fills in, and not every
// toolchain that builds for macOS links that library.
bool canFold() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}

#endif

}  // namespace

std::uint32_t updateCrc32(std::uint32_t crc, const unsigned char* data, std::size_t length) {
#ifdef VIRELUNE_CRC32_FOLD
  if (length >= 64 && canFold()) {
    const std::size_t folded = length & ~std::size_t{15};
    crc = ~foldCrc32(~crc, data, folded);
    data += folded;
    length -= folded;
  }
#endif
  return length == 0 ? crc : zlibCrc32(crc, data, length);
}

}  // namespace virelune
