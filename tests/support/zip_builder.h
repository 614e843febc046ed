#pragma once
// ZIP archives for tests, assembled byte by byte: well-formed ones from a list
// of names and contents, and forged ones where every field a defect needs
// (host, external attributes, method, recorded sizes and CRC-32, flags,
// descriptors, repeated names, a damaged header, what surrounds the archive)
// is set by hand. Archives that real archivers write are made by running
// them (zip, bsdtar, python's zipfile) in the tests that need them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace virelune::testing {

struct ZipItem {
  std::string name;  // a name ending in "/" is a folder entry; its data is ignored
  std::string data;
  bool deflate = true;  // false: stored
  // The Unix mode recorded for it (type and permission bits, host Unix); 0
  // gives what archivers record by default: 040755 for a folder, 0100644
  // for a file.
  std::uint32_t unixMode = 0;
};

// A link entry, as archivers that keep links write one: its target as the
// data, stored, with the mode 0120777.
ZipItem linkItem(std::string name, std::string target);

// A program: a file entry with the mode 0100755.
ZipItem programItem(std::string name, std::string data);

// The bytes of an archive holding `items` in this order, as archivers write
// them: by default folders 0755 and files 0644 as Unix modes.
std::string zipOf(const std::vector<ZipItem>& items);

// Writes zipOf(items) at `path`; fails the current test on error.
void writeZip(const std::string& path, const std::vector<ZipItem>& items);

// Hosts of the version-made-by field (its upper byte).
inline constexpr std::uint8_t hostMsDos = 0;
inline constexpr std::uint8_t hostUnix = 3;
inline constexpr std::uint8_t hostMacintosh = 7;
inline constexpr std::uint8_t hostNtfsRegistered = 10;  // NTFS's number in the format's host table
inline constexpr std::uint8_t hostNtfs = 11;            // the number readers treat as NTFS
inline constexpr std::uint8_t hostVfat = 14;
inline constexpr std::uint8_t hostMacOs = 19;

// Unix modes as external attributes hold them (in the upper 16 bits).
inline constexpr std::uint32_t unixAttributes(std::uint32_t mode) { return mode << 16; }

// One entry of a forged archive. The data is stored as given for every method
// but deflate (8), whose data is deflated here; the recorded CRC-32 and sizes
// are the true ones unless overridden.
struct ForgedEntry {
  std::string name{};
  std::string data{};
  std::uint16_t method = 8;
  std::uint8_t host = hostUnix;
  std::uint32_t externalAttributes = unixAttributes(0100644);
  std::optional<std::uint32_t> crc{};             // recorded CRC-32
  std::optional<std::uint32_t> size{};            // recorded uncompressed size
  std::optional<std::uint32_t> compressedSize{};  // recorded compressed size
  // Sets flag bit 3 and writes a data descriptor (signed) after the data; the
  // local header then records zeros for the CRC-32 and sizes.
  bool dataDescriptor = false;
  bool damagedLocalHeader = false;  // a wrong local header signature
  // The general-purpose flags written in the local header in place of those
  // of the central directory.
  std::optional<std::uint16_t> localFlags{};
  // Writes nothing of its own: the central directory records this entry, under
  // its own name, as the earlier entry at this index (the same local header,
  // data, method, sizes and CRC-32).
  std::optional<std::size_t> sharesDataOf{};
  // The central directory records the sizes and the local header's offset in
  // a ZIP64 extra field (0xffffffff in their own places), and the archive
  // ends with the ZIP64 end records.
  bool zip64 = false;
  // Written as the entry's data as it is, never deflated, in place of `data`;
  // the recorded CRC-32 and uncompressed size stay those of `data`.
  std::optional<std::string> rawData{};
};

// What surrounds a forged archive's entries.
struct ForgedLayout {
  // Bytes in front of the archive (a stub); every offset recorded in the
  // archive counts from the file's start, so the stub is counted in.
  std::string prefix{};
  // The end record's comment, and bytes after it that the comment length
  // does not cover.
  std::string comment{};
  std::string trailing{};
};

// The bytes of an archive holding `entries` in this order (local headers and
// data, then the central directory in the same order, then its end record).
std::string forgeZip(const std::vector<ForgedEntry>& entries, const ForgedLayout& layout = {});

// The CRC-32 of `data`.
std::uint32_t crc32Of(const std::string& data);

// Writes forgeZip(entries, layout) to `path`; fails the current test on error.
void writeForgedZip(const std::string& path, const std::vector<ForgedEntry>& entries, const ForgedLayout& layout = {});

// `data` deflated (raw deflate, as ZIP entries hold it). Without `ended`, all
// of the data is there but the deflate stream never marks its last block.
std::string deflateRaw(const std::string& data, bool ended = true);

}  // namespace virelune::testing
