#include "transfer/zip/zip_directory.h"

#include <sys/types.h>

#include <algorithm>
#include <limits>

namespace virelune {
namespace {

constexpr std::uint32_t endSignature = 0x06054b50;           // "PK\5\6"
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;  // "PK\6\7"
constexpr std::uint32_t zip64EndSignature = 0x06064b50;      // "PK\6\6"
constexpr std::uint32_t recordSignature = 0x02014b50;        // "PK\1\2"
constexpr std::uint32_t localHeaderSignature = 0x04034b50;   // "PK\3\4"
constexpr std::size_t endSize = 22;
constexpr std::size_t maxComment = 0xffff;
constexpr std::size_t zip64LocatorSize = 20;
constexpr std::size_t zip64EndSize = 56;
constexpr std::size_t recordSize = 46;
constexpr std::size_t localHeaderSize = 30;
constexpr std::uint16_t zip64Extra = 0x0001;
constexpr std::uint32_t full32 = 0xffffffff;
// The largest offset or size a file can have; a record claiming more cannot
// describe a real archive, and would not survive the cast to a file offset.
constexpr std::uint64_t maxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Reads exactly `length` bytes at `offset`; false when the archive ends first.
Result<bool> readExactly(const ReadAt& read, unsigned char* into, std::size_t length, std::uint64_t offset) {
  Result<std::size_t> got = read(into, length, offset);
  if (!got) return std::unexpected(got.error());
  return *got == length;
}

// The ZIP64 extra field replaces, in this order, each of the uncompressed
// size, the compressed size and the local header's offset that the record
// holds as 0xffffffff.
void applyZip64(DirectoryRecord& record, const unsigned char* extra, std::size_t length) {
  while (length >= 4) {
    const std::uint16_t id = le16(extra);
    const std::size_t size = std::min<std::size_t>(le16(extra + 2), length - 4);
    const unsigned char* field = extra + 4;
    if (id == zip64Extra) {
      std::size_t used = 0;
      for (std::uint64_t* value : {&record.size, &record.compressedSize, &record.localHeader}) {
        if (*value != full32 || size - used < 8) continue;
        *value = le64(field + used);
        used += 8;
      }
      return;
    }
    extra = field + size;
    length -= 4 + size;
  }
}

// Where the directory that an end record names lies, and how many records
// it holds, from the end records alone.
struct DirectoryBounds {
  std::uint64_t count = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// What the end record at `endAt` (and the ZIP64 end record, when a locator
// stands before it) says of its directory; nullopt when that does not hold
// together.
Result<std::optional<DirectoryBounds>> boundsAt(const ReadAt& read, const unsigned char* end, std::uint64_t endAt) {
  // Archives split over several disks are not read: each disk number is 0,
  // and the entries on this disk are all of them.
  if (le16(end + 4) != 0 || le16(end + 6) != 0 || le16(end + 8) != le16(end + 10)) return std::nullopt;
  std::uint64_t count = le16(end + 10);
  std::uint64_t length = le32(end + 12);
  std::uint64_t start = le32(end + 16);
  // The records end where the end records begin.
  std::uint64_t directoryEnd = endAt;
  if (endAt >= zip64LocatorSize) {
    unsigned char locator[zip64LocatorSize];
    Result<bool> read64 = readExactly(read, locator, sizeof locator, endAt - zip64LocatorSize);
    if (!read64) return std::unexpected(read64.error());
    if (*read64 && le32(locator) == zip64LocatorSignature) {
      const std::uint64_t at = le64(locator + 8);
      if (le32(locator + 4) != 0 || le32(locator + 16) > 1) return std::nullopt;
      if (at > endAt - zip64LocatorSize || endAt - zip64LocatorSize - at < zip64EndSize) return std::nullopt;
      unsigned char record[zip64EndSize];
      Result<bool> got = readExactly(read, record, sizeof record, at);
      if (!got) return std::unexpected(got.error());
      if (!*got || le32(record) != zip64EndSignature) return std::nullopt;
      if (le32(record + 16) != 0 || le32(record + 20) != 0 || le64(record + 24) != le64(record + 32)) {
        return std::nullopt;
      }
      count = le64(record + 32);
      length = le64(record + 40);
      start = le64(record + 48);
      directoryEnd = at;
    }
  }
  if (start > directoryEnd || length != directoryEnd - start || count > length / recordSize) return std::nullopt;
  return DirectoryBounds{count, start, directoryEnd};
}

// Reads the directory that the end record at `endAt` describes; nullopt when
// it does not hold together.
Result<std::optional<CentralDirectory>> directoryAt(const ReadAt& read, const unsigned char* end, std::uint64_t endAt) {
  Result<std::optional<DirectoryBounds>> bounds = boundsAt(read, end, endAt);
  if (!bounds) return std::unexpected(bounds.error());
  if (!*bounds) return std::nullopt;

  // The count is the archive's word: records are kept as they are read,
  // never reserved for ahead.
  CentralDirectory directory{(*bounds)->start, (*bounds)->end, {}};
  std::string variable;
  std::uint64_t at = directory.start;
  for (std::uint64_t i = 0; i < (*bounds)->count; ++i) {
    unsigned char fixed[recordSize];
    if (directory.end - at < recordSize) return std::nullopt;
    Result<bool> got = readExactly(read, fixed, sizeof fixed, at);
    if (!got) return std::unexpected(got.error());
    if (!*got || le32(fixed) != recordSignature) return std::nullopt;
    const std::size_t nameLength = le16(fixed + 28);
    const std::size_t extraLength = le16(fixed + 30);
    const std::size_t commentLength = le16(fixed + 32);
    const std::uint64_t recordLength = recordSize + nameLength + extraLength + commentLength;
    if (directory.end - at < recordLength) return std::nullopt;
    variable.resize(nameLength + extraLength);
    got = readExactly(read, reinterpret_cast<unsigned char*>(variable.data()), variable.size(), at + recordSize);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::nullopt;

    DirectoryRecord record;
    record.name = variable.substr(0, nameLength);
    record.madeBy = le16(fixed + 4);
    record.flags = le16(fixed + 8);
    record.method = le16(fixed + 10);
    record.crc = le32(fixed + 16);
    record.compressedSize = le32(fixed + 20);
    record.size = le32(fixed + 24);
    record.externalAttributes = le32(fixed + 38);
    record.localHeader = le32(fixed + 42);
    applyZip64(record, reinterpret_cast<const unsigned char*>(variable.data()) + nameLength, extraLength);
    if (record.size > maxFileOffset || record.compressedSize > maxFileOffset || record.localHeader > maxFileOffset) {
      return std::nullopt;
    }
    directory.records.push_back(std::move(record));
    at += recordLength;
  }
  if (at != directory.end) return std::nullopt;
  return directory;
}

// The archive's last bytes, where its end records are: an end record and
// the longest comment after it.
struct EndArea {
  std::uint64_t start = 0;  // the archive offset of bytes[0]
  std::string bytes;
};

Result<EndArea> readEndArea(const ReadAt& read, std::uint64_t size) {
  if (size < endSize) return fail(std::string(notZipError));
  const std::uint64_t start = size - std::min<std::uint64_t>(size, endSize + maxComment);
  EndArea area{start, std::string(static_cast<std::size_t>(size - start), '\0')};
  Result<bool> got = readExactly(read, reinterpret_cast<unsigned char*>(area.bytes.data()), area.bytes.size(), start);
  if (!got) return std::unexpected(got.error());
  if (!*got) return fail(std::string(notZipError));
  return area;
}

// Where the end record signatures stand in `area`, the last one first.
std::vector<std::size_t> endRecordsIn(const EndArea& area) {
  auto* bytes = reinterpret_cast<const unsigned char*>(area.bytes.data());
  std::vector<std::size_t> found;
  for (std::size_t at = area.bytes.size() - endSize + 1; at-- > 0;) {
    if (le32(bytes + at) == endSignature) found.push_back(at);
  }
  return found;
}

}  // namespace

Result<CentralDirectory> readCentralDirectory(const ReadAt& read, std::uint64_t size) {
  Result<EndArea> area = readEndArea(read, size);
  if (!area) return std::unexpected(area.error());
  auto* bytes = reinterpret_cast<const unsigned char*>(area->bytes.data());
  std::optional<CentralDirectory> found;
  for (const std::size_t at : endRecordsIn(*area)) {
    Result<std::optional<CentralDirectory>> directory = directoryAt(read, bytes + at, area->start + at);
    if (!directory) return std::unexpected(directory.error());
    if (!*directory) continue;
    // Two directories that both hold together: which one is the archive is
    // a guess that another reader may make the other way.
    if (found) return fail(std::string(notZipError));
    found = std::move(**directory);
  }
  if (!found) return fail(std::string(notZipError));
  return std::move(*found);
}

Result<std::optional<std::uint64_t>> directoryStart(const ReadAt& read, std::uint64_t size) {
  Result<EndArea> area = readEndArea(read, size);
  if (!area) return std::unexpected(area.error());
  auto* bytes = reinterpret_cast<const unsigned char*>(area->bytes.data());
  std::optional<std::uint64_t> first;
  for (const std::size_t at : endRecordsIn(*area)) {
    Result<std::optional<DirectoryBounds>> bounds = boundsAt(read, bytes + at, area->start + at);
    if (!bounds) return std::unexpected(bounds.error());
    if (*bounds) first = std::min(first.value_or((*bounds)->start), (*bounds)->start);
  }
  return first;
}

Result<std::vector<std::optional<std::uint64_t>>> locateEntries(const ReadAt& read, const CentralDirectory& directory) {
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Span> spans;
  spans.reserve(directory.records.size() + 1);
  spans.push_back({directory.start, directory.end});
  std::vector<std::optional<std::uint64_t>> dataStarts;
  dataStarts.reserve(directory.records.size());
  for (const DirectoryRecord& record : directory.records) {
    unsigned char header[localHeaderSize];
    Result<bool> got = readExactly(read, header, sizeof header, record.localHeader);
    if (!got) return std::unexpected(got.error());
    if (!*got || le32(header) != localHeaderSignature) {
      // Nothing of this entry is ever read; opening it fails.
      dataStarts.emplace_back();
      continue;
    }
    // Offsets and sizes are below 2^63 (the directory refuses larger ones), so
    // neither sum can overflow.
    const std::uint64_t dataStart = record.localHeader + localHeaderSize + le16(header + 26) + le16(header + 28);
    const std::uint64_t dataEnd = dataStart + record.compressedSize;
    spans.push_back({record.localHeader, dataEnd});
    dataStarts.push_back(dataStart);
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::uint64_t reached = 0;
  for (const Span& span : spans) {
    if (span.start < reached) return fail(std::string(notZipError));
    reached = std::max(reached, span.end);
  }
  return dataStarts;
}

}  // namespace virelune
