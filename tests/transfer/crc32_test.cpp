#include "transfer/zip/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace virelune {
namespace {

std::uint32_t zlibCrc(std::uint32_t crc, const unsigned char* data, std::size_t length) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, length));
}

TEST(Crc32, KnownValues) {
  const auto of = [](std::string_view text) {
    return updateCrc32(0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  };
  EXPECT_EQ(of(""), 0u);
  EXPECT_EQ(of("123456789"), 0xcbf43926u);
  EXPECT_EQ(of(std::string(1000, 'a')),
            zlibCrc(0, reinterpret_cast<const unsigned char*>(std::string(1000, 'a').data()), 1000));
}

// Every length around the fast path's steps (16-byte blocks, 64-byte steps),
// at every alignment, continuing from a running CRC: the same as zlib's.
TEST(Crc32, MatchesZlibForEveryLengthAlignmentAndStart) {
  std::vector<unsigned char> bytes(4096 + 64);
  std::uint32_t state = 12345;
  for (unsigned char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(state >> 24);
  }
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length <= 300; ++length) {
      for (const std::uint32_t start : {0u, 0xcbf43926u, 0xffffffffu}) {
        ASSERT_EQ(updateCrc32(start, bytes.data() + offset, length), zlibCrc(start, bytes.data() + offset, length))
            << "offset " << offset << " length " << length << " start " << start;
      }
    }
  }
  EXPECT_EQ(updateCrc32(7, bytes.data() + 3, 4096), zlibCrc(7, bytes.data() + 3, 4096));
  // Chained pieces give the CRC of the whole.
  std::uint32_t chained = 0;
  for (std::size_t at = 0; at < 4096; at += 1000)
    chained = updateCrc32(chained, bytes.data() + at, std::min<std::size_t>(1000, 4096 - at));
  EXPECT_EQ(chained, zlibCrc(0, bytes.data(), 4096));
}

}  // namespace
}  // namespace virelune
