#include "support/noise.h"

namespace virelune::testing {

std::string noise(std::uint32_t seed, std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return data;
}

}  // namespace virelune::testing
