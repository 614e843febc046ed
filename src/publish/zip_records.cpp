#include "publish/zip_records.h"

#include <algorithm>
#include <ctime>

#include "publish/zip_packing.h"

namespace virelune {
namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t full32 = 0xffffffff;
constexpr std::uint64_t full16 = 0xffff;
constexpr std::uint16_t unixHost = 3;
// The versions needed to extract: 2.0 for deflate and folders, 4.5 for
// ZIP64 records.
constexpr std::uint16_t plainVersion = 20;
constexpr std::uint16_t zip64Version = 45;
constexpr std::uint32_t msdosFolderBit = 0x10;

void put16(std::string& out, std::uint64_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}
void put32(std::string& out, std::uint64_t value) {
  put16(out, value & 0xffff);
  put16(out, (value >> 16) & 0xffff);
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, value & full32);
  put32(out, value >> 32);
}

std::uint32_t modeOf(const PackedEntry& entry) {
  switch (entry.kind) {
    case PackedKind::folder:
      return 040755;
    case PackedKind::link:
      return 0120777;
    case PackedKind::file:
      break;
  }
  return entry.executable ? 0100755 : 0100644;
}

}  // namespace

std::string localHeader(const PackedEntry& entry, const PackedData& data, std::uint32_t dosTime) {
  const bool zip64 = data.size >= full32 || data.compressedSize >= full32;
  std::string out;
  put32(out, localSignature);
  put16(out, zip64 ? zip64Version : plainVersion);
  put16(out, 0);
  put16(out, data.method);
  put32(out, dosTime);
  put32(out, data.crc);
  put32(out, zip64 ? full32 : data.compressedSize);
  put32(out, zip64 ? full32 : data.size);
  put16(out, entry.name.size());
  put16(out, zip64 ? 20 : 0);
  out += entry.name;
  if (zip64) {
    put16(out, 1);
    put16(out, 16);
    put64(out, data.size);
    put64(out, data.compressedSize);
  }
  return out;
}

std::string centralHeader(const PackedEntry& entry, const CentralRecord& record, std::uint32_t dosTime) {
  std::string extra;
  for (const std::uint64_t value : {record.size, record.compressedSize, record.offset}) {
    if (value >= full32) put64(extra, value);
  }
  const bool zip64 = !extra.empty();
  const std::uint16_t version = zip64 ? zip64Version : plainVersion;
  std::string out;
  put32(out, centralSignature);
  put16(out, (unixHost << 8) | version);
  put16(out, version);
  put16(out, 0);
  put16(out, record.method);
  put32(out, dosTime);
  put32(out, record.crc);
  put32(out, std::min(record.compressedSize, full32));
  put32(out, std::min(record.size, full32));
  put16(out, entry.name.size());
  put16(out, zip64 ? extra.size() + 4 : 0);
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, (std::uint64_t{modeOf(entry)} << 16) | (entry.kind == PackedKind::folder ? msdosFolderBit : 0));
  put32(out, std::min(record.offset, full32));
  out += entry.name;
  if (zip64) {
    put16(out, 1);
    put16(out, extra.size());
    out += extra;
  }
  return out;
}

std::string endRecords(std::uint64_t count, std::uint64_t start, std::uint64_t length) {
  std::string out;
  if (count >= full16 || start >= full32 || length >= full32) {
    const std::uint64_t at = start + length;
    put32(out, zip64EndSignature);
    put64(out, 44);
    put16(out, (unixHost << 8) | zip64Version);
    put16(out, zip64Version);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, length);
    put64(out, start);
    put32(out, zip64LocatorSignature);
    put32(out, 0);
    put64(out, at);
    put32(out, 1);
  }
  put32(out, endSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::min(count, full16));
  put16(out, std::min(count, full16));
  put32(out, std::min(length, full32));
  put32(out, std::min(start, full32));
  put16(out, 0);
  return out;
}

std::uint32_t dosDateTime(std::int64_t seconds) {
  constexpr std::int64_t earliest = 315532800;  // 1980-01-01T00:00:00Z
  const std::time_t at = static_cast<std::time_t>(std::max(seconds, earliest));
  std::tm utc{};
  gmtime_r(&at, &utc);
  if (utc.tm_year + 1900 > 2107)
    return (std::uint32_t{127} << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  const std::uint32_t date = (static_cast<std::uint32_t>(utc.tm_year + 1900 - 1980) << 9) |
                             (static_cast<std::uint32_t>(utc.tm_mon + 1) << 5) |
                             static_cast<std::uint32_t>(utc.tm_mday);
  const std::uint32_t time = (static_cast<std::uint32_t>(utc.tm_hour) << 11) |
                             (static_cast<std::uint32_t>(utc.tm_min) << 5) | static_cast<std::uint32_t>(utc.tm_sec / 2);
  return (date << 16) | time;
}

}  // namespace virelune
