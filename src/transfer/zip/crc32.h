#pragma once
// CRC-32 as ZIP entries record it, computed once over every byte extracted.

#include <cstddef>
#include <cstdint>

namespace virelune {

// The CRC-32 of `length` bytes at `data`, continuing from `crc` (0 to start),
// the same value zlib's crc32 gives. On x86-64 processors with carry-less
// multiplication it folds 64 bytes a step, several times zlib's speed, which
// matters because every extracted byte passes through here.
std::uint32_t updateCrc32(std::uint32_t crc, const unsigned char* data, std::size_t length);

}  // namespace virelune
