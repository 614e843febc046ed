#pragma once
// Reading one entry's data out of an open archive: the stored and deflate
// data are decoded here, in large pieces, and the entry's size and CRC-32 are
// verified while it is read. unzip is the caller.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "transfer/zip/zip_reader.h"

namespace virelune {

// The decoded data of one entry, being read. It borrows the archive's decoder
// and buffer, so one entry of an archive is read at a time.
struct EntryStream {
  enum class State {
    reading,   // more data may come
    overran,   // data beyond the recorded size was met: what fitted went out, the next read fails
    finished,  // the end was reached and verified
  };

  ZipArchive* zip = nullptr;
  bool deflated = false;
  std::uint64_t size = 0;     // recorded uncompressed size
  std::uint64_t rawAt = 0;    // where the stored bytes not yet read begin
  std::uint64_t rawLeft = 0;  // stored bytes not yet read from the archive
  std::uint32_t recordedCrc = 0;
  bool checkCrc = true;
  std::uint32_t crc = 0;       // of the data handed out so far
  std::uint64_t produced = 0;  // bytes handed out so far, never more than `size`
  bool decoded = false;        // the decoder has met the end of the deflate data
  State state = State::reading;
};

// Opens entry `index` for reading its decoded data. Only the stored and deflate
// methods are read; any other fails here with
// "zip: unsupported compression algorithm". A damaged local header gives
// "zip: not a valid zip file".
Result<EntryStream> openEntry(ZipArchive& zip, std::uint64_t index);

// Reads the next piece of the entry's data into `out` and returns its length;
// 0 means the end of the data, reached and verified. Data beyond the recorded
// size is never handed out: meeting it fails with "zip: not a valid zip file".
// At the end, less data than recorded fails with "unexpected EOF" and a CRC-32
// that differs from the recorded one with "zip: checksum error" (not compared
// when the recorded CRC-32 is 0 and the entry has no data descriptor).
Result<std::size_t> readEntry(EntryStream& stream, std::span<char> out);

}  // namespace virelune
