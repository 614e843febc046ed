#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace virelune::testing {

namespace {

void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

constexpr std::uint16_t formatVersion = 20;
constexpr std::uint16_t dataDescriptorFlag = 0x0008;
constexpr std::uint16_t dosTime = 0x6000;  // 12:00:00
constexpr std::uint16_t dosDate = 0x5821;  // 2024-01-01

}  // namespace

std::uint32_t crc32Of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string deflateRaw(const std::string& data, bool ended) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return {};
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, ended ? Z_FINISH : Z_SYNC_FLUSH);
  EXPECT_EQ(status, ended ? Z_STREAM_END : Z_OK);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zipOf(const std::vector<ZipItem>& items) {
  std::vector<ForgedEntry> entries;
  for (const ZipItem& item : items) {
    const bool folder = !item.name.empty() && item.name.back() == '/';
    entries.push_back(ForgedEntry{
        .name = item.name,
        .data = folder ? std::string() : item.data,
        .method = static_cast<std::uint16_t>(folder || !item.deflate ? 0 : 8),
        .externalAttributes = unixAttributes(item.unixMode != 0 ? item.unixMode
                                             : folder           ? 040755
                                                                : 0100644),
    });
  }
  return forgeZip(entries);
}

ZipItem linkItem(std::string name, std::string target) { return {std::move(name), std::move(target), false, 0120777}; }

ZipItem programItem(std::string name, std::string data) { return {std::move(name), std::move(data), true, 0100755}; }

void writeZip(const std::string& path, const std::vector<ZipItem>& items) { writeFile(path, zipOf(items)); }

std::string forgeZip(const std::vector<ForgedEntry>& entries, const ForgedLayout& layout) {
  // What the central directory records of an entry besides its name.
  struct Written {
    std::uint16_t flags;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t size;
    std::uint32_t offset;
  };
  std::vector<Written> written;
  std::string body;
  std::string central;
  for (const ForgedEntry& entry : entries) {
    Written record{};
    if (entry.sharesDataOf) {
      record = written.at(*entry.sharesDataOf);
    } else {
      const std::string stored = entry.rawData       ? *entry.rawData
                                 : entry.method == 8 ? deflateRaw(entry.data)
                                                     : entry.data;
      record.flags = entry.dataDescriptor ? dataDescriptorFlag : 0;
      record.method = entry.method;
      record.crc = entry.crc.value_or(crc32Of(entry.data));
      record.compressed = entry.compressedSize.value_or(static_cast<std::uint32_t>(stored.size()));
      record.size = entry.size.value_or(static_cast<std::uint32_t>(entry.data.size()));
      record.offset = static_cast<std::uint32_t>(layout.prefix.size() + body.size());

      put32(body, entry.damagedLocalHeader ? 0x04034b51 : 0x04034b50);
      put16(body, formatVersion);
      put16(body, entry.localFlags.value_or(record.flags));
      put16(body, entry.method);
      put16(body, dosTime);
      put16(body, dosDate);
      put32(body, entry.dataDescriptor ? 0 : record.crc);
      put32(body, entry.dataDescriptor ? 0 : record.compressed);
      put32(body, entry.dataDescriptor ? 0 : record.size);
      put16(body, static_cast<std::uint32_t>(entry.name.size()));
      put16(body, 0);
      body += entry.name;
      body += stored;
      if (entry.dataDescriptor) {
        put32(body, 0x08074b50);
        put32(body, record.crc);
        put32(body, record.compressed);
        put32(body, record.size);
      }
    }
    written.push_back(record);

    put32(central, 0x02014b50);
    put16(central, (static_cast<std::uint32_t>(entry.host) << 8) | formatVersion);
    put16(central, formatVersion);
    put16(central, record.flags);
    put16(central, record.method);
    put16(central, dosTime);
    put16(central, dosDate);
    put32(central, record.crc);
    put32(central, entry.zip64 ? 0xffffffff : record.compressed);
    put32(central, entry.zip64 ? 0xffffffff : record.size);
    put16(central, static_cast<std::uint32_t>(entry.name.size()));
    put16(central, entry.zip64 ? 28 : 0);  // extra field
    put16(central, 0);                     // comment
    put16(central, 0);                     // disk
    put16(central, 0);                     // internal attributes
    put32(central, entry.externalAttributes);
    put32(central, entry.zip64 ? 0xffffffff : record.offset);
    central += entry.name;
    if (entry.zip64) {
      put16(central, 0x0001);
      put16(central, 24);
      for (const std::uint32_t value : {record.size, record.compressed, record.offset}) {
        put32(central, value);
        put32(central, 0);
      }
    }
  }
  std::string out = layout.prefix + body + central;
  const auto directoryStart = static_cast<std::uint32_t>(layout.prefix.size() + body.size());
  const bool zip64 = std::any_of(entries.begin(), entries.end(), [](const ForgedEntry& e) { return e.zip64; });
  if (zip64) {
    const auto end64 = static_cast<std::uint32_t>(out.size());
    put32(out, 0x06064b50);
    put32(out, 44), put32(out, 0);  // size of the rest of this record
    put16(out, (hostUnix << 8) | 45);
    put16(out, 45);
    put32(out, 0);  // this disk
    put32(out, 0);  // the directory's disk
    for (const std::uint32_t value :
         {static_cast<std::uint32_t>(entries.size()), static_cast<std::uint32_t>(entries.size()),
          static_cast<std::uint32_t>(central.size()), directoryStart}) {
      put32(out, value);
      put32(out, 0);
    }
    put32(out, 0x07064b50);
    put32(out, 0);  // the end record's disk
    put32(out, end64), put32(out, 0);
    put32(out, 1);  // disks
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(entries.size()));
  put16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(entries.size()));
  put32(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
  put32(out, zip64 ? 0xffffffff : directoryStart);
  put16(out, static_cast<std::uint32_t>(layout.comment.size()));
  return out + layout.comment + layout.trailing;
}

void writeForgedZip(const std::string& path, const std::vector<ForgedEntry>& entries, const ForgedLayout& layout) {
  writeFile(path, forgeZip(entries, layout));
}

}  // namespace virelune::testing
