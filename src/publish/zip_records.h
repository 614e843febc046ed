#pragma once
// The byte layout of the records of the archives we write: the local and
// central headers of an entry and the end records, with ZIP64's where a
// size, an offset or the count passes what the plain form holds.

#include <cstdint>
#include <string>

#include "publish/zip_writer.h"

namespace virelune {

inline constexpr std::uint16_t storedMethod = 0;
inline constexpr std::uint16_t deflatedMethod = 8;

struct PackedData;

// What the central directory records of an entry once its data is written.
struct CentralRecord {
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t offset = 0;
};

// The local header of `entry`, whose data is `data`.
std::string localHeader(const PackedEntry& entry, const PackedData& data, std::uint32_t dosTime);
// The central directory's header of `entry`.
std::string centralHeader(const PackedEntry& entry, const CentralRecord& record, std::uint32_t dosTime);
// The records that end an archive whose central directory of `count`
// entries starts at `start` and is `length` bytes long.
std::string endRecords(std::uint64_t count, std::uint64_t start, std::uint64_t length);

}  // namespace virelune
