#include "metadata/archive_index.h"

#include <array>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace virelune {
namespace {

Error lineError(std::size_t number, std::string_view what) {
  return Error{"index: line " + std::to_string(number) + ": " + std::string(what)};
}

// The tab-separated fields of `line`, at most `count` of them, and whether
// there were exactly that many.
template <std::size_t count>
std::optional<std::array<std::string_view, count>> splitFields(std::string_view line) {
  std::array<std::string_view, count> fields;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    fields[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  if (line.find('\t') != std::string_view::npos) return std::nullopt;
  fields[count - 1] = line;
  return fields;
}

bool isHexOfLength(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<IndexEntry> parseFileLine(std::string_view rest, std::size_t number) {
  const auto fields = splitFields<5>(rest);
  if (!fields) return std::unexpected(lineError(number, "a file line has six fields"));
  const auto& [mode, size, crc, sha, path] = *fields;
  IndexEntry entry;
  entry.kind = IndexEntry::Kind::file;
  if (mode == "644") {
    entry.mode = 0644;
  } else if (mode == "755") {
    entry.mode = 0755;
  } else {
    return std::unexpected(lineError(number, "the mode is neither 644 nor 755"));
  }
  const std::optional<std::uint64_t> bytes = parseDecimal(size);
  if (!bytes) return std::unexpected(lineError(number, "the size is no length"));
  entry.size = *bytes;
  if (!isHexOfLength(crc, 8)) return std::unexpected(lineError(number, "the CRC-32 is not 8 hex digits"));
  (void)std::from_chars(crc.data(), crc.data() + crc.size(), entry.crc32, 16);
  if (!isHexOfLength(sha, 64)) return std::unexpected(lineError(number, "the SHA-256 is not 64 hex digits"));
  entry.sha256 = lowerCase(sha);
  entry.path = std::string(path);
  return entry;
}

Result<IndexEntry> parseEntryLine(std::string_view line, std::size_t number) {
  if (line.size() < 2 || line[1] != '\t') return std::unexpected(lineError(number, "no kind"));
  const std::string_view rest = line.substr(2);
  Result<IndexEntry> entry = fail("");
  switch (line[0]) {
    case 'F':
      entry = parseFileLine(rest, number);
      break;
    case 'L': {
      const auto fields = splitFields<2>(rest);
      if (!fields) return std::unexpected(lineError(number, "a link line has three fields"));
      IndexEntry link;
      link.kind = IndexEntry::Kind::link;
      link.target = std::string((*fields)[0]);
      link.path = std::string((*fields)[1]);
      entry = std::move(link);
      if (!isIndexableText(entry->target)) return std::unexpected(lineError(number, "the link target is not allowed"));
      break;
    }
    case 'D': {
      const auto fields = splitFields<1>(rest);
      if (!fields) return std::unexpected(lineError(number, "a folder line has two fields"));
      IndexEntry folder;
      folder.kind = IndexEntry::Kind::folder;
      folder.path = std::string((*fields)[0]);
      entry = std::move(folder);
      break;
    }
    default:
      return std::unexpected(lineError(number, "an unknown kind"));
  }
  if (!entry) return entry;
  if (!isIndexableText(entry->path)) return std::unexpected(lineError(number, "the path is not allowed"));
  return entry;
}

}  // namespace

bool isIndexableText(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

Result<ArchiveIndex> parseIndex(std::string_view text) {
  if (text.size() > maxIndexBytes) return fail("index: larger than " + std::to_string(maxIndexBytes) + " bytes");
  ArchiveIndex index;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (number == 1) {
      if (line != indexHeader) return std::unexpected(lineError(number, "not \"" + std::string(indexHeader) + "\""));
      continue;
    }
    Result<IndexEntry> entry = parseEntryLine(line, number);
    if (!entry) return std::unexpected(entry.error());
    index.entries.push_back(std::move(*entry));
  }
  if (number == 0) return std::unexpected(lineError(1, "not \"" + std::string(indexHeader) + "\""));
  return index;
}

std::string indexLine(const IndexEntry& entry) {
  switch (entry.kind) {
    case IndexEntry::Kind::file: {
      std::array<char, 8> crc{};
      constexpr std::string_view digits = "0123456789abcdef";
      for (std::size_t i = 0; i < crc.size(); ++i) crc[i] = digits[(entry.crc32 >> (28 - 4 * i)) & 0xf];
      return std::string("F\t") + (entry.mode == 0755 ? "755" : "644") + "\t" + std::to_string(entry.size) + "\t" +
             std::string(crc.data(), crc.size()) + "\t" + entry.sha256 + "\t" + entry.path;
    }
    case IndexEntry::Kind::link:
      return "L\t" + entry.target + "\t" + entry.path;
    case IndexEntry::Kind::folder:
      return "D\t" + entry.path;
  }
  return {};
}

std::string formatIndex(const ArchiveIndex& index) {
  std::string text(indexHeader);
  text += '\n';
  for (const IndexEntry& entry : index.entries) {
    text += indexLine(entry);
    text += '\n';
  }
  return text;
}

}  // namespace virelune
