#pragma once
// Bytes that repeat nowhere, for archives and files whose pieces must not
// be mistaken for one another (a piece spliced in at the wrong offset, a
// span fetched for another entry) and that no compressor shrinks.

#include <cstddef>
#include <cstdint>
#include <string>

namespace virelune::testing {

// `size` bytes of a xorshift stream seeded with `seed`: the same for the
// same seed, different for another.
std::string noise(std::uint32_t seed, std::size_t size = 100000);

}  // namespace virelune::testing
