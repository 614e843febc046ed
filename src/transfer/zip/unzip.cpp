#include "transfer/zip/unzip.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/flush_sink.h"
#include "base/paths.h"
#include "transfer/sha256.h"
#include "transfer/zip/archive_plan.h"
#include "transfer/zip/zip_entry_stream.h"
#include "transfer/zip/zip_reader.h"

namespace virelune {
namespace {

// Decoded data goes to the file in pieces of this size: large enough that
// the write calls cost little, small enough that memory stays flat whatever
// the archive holds.
constexpr std::size_t copyChunk = 256 * 1024;

// What the archive says of each entry, up to and with the first one whose
// name is refused (nothing after it is reached): the entries to plan, and
// each one's Unix mode. A link's target is its data, read and verified here,
// before anything is written.
struct ListedEntries {
  std::vector<ArchiveEntry> entries;
  std::vector<std::uint32_t> modes;
};

// The target a link entry holds. One longer than any system takes is read
// only as far as shows that (maxLinkTarget + 1 bytes, unverified): the plan
// refuses it with those bytes.
Result<std::string> linkTarget(ZipArchive& zip, std::uint64_t index, std::span<char> buffer) {
  Result<EntryStream> stream = openEntry(zip, index);
  if (!stream) return std::unexpected(stream.error());
  const std::size_t limit = maxLinkTarget + 1;
  std::string target;
  while (target.size() < limit) {
    Result<std::size_t> got = readEntry(*stream, buffer.first(std::min(buffer.size(), limit - target.size())));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    target.append(buffer.data(), *got);
  }
  return target;
}

Result<ListedEntries> listEntries(ZipArchive& zip, std::span<char> buffer, const CancelFlag* cancel) {
  ListedEntries listed;
  const std::uint64_t count = entryCount(zip);
  for (std::uint64_t index = 0; index < count; ++index) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    Result<EntryInfo> info = entryInfo(zip, index);
    if (!info) return std::unexpected(info.error());
    ArchiveEntry entry{info->name, entryKind(info->folder, info->unixMode), {}};
    const bool refused = !entryPath(entry.name);
    if (entry.kind == EntryKind::link && !refused) {
      Result<std::string> target = linkTarget(zip, index, buffer);
      if (!target) return std::unexpected(target.error());
      entry.target = std::move(*target);
    }
    listed.entries.push_back(std::move(entry));
    listed.modes.push_back(info->unixMode);
    if (refused) break;
  }
  return listed;
}

// Reads the entry's data until `head` holds its first `wanted` bytes or the
// data ends (then true).
Result<bool> readHead(EntryStream& stream, std::span<char> buffer, std::size_t wanted, std::size_t& head) {
  while (head < wanted) {
    Result<std::size_t> got = readEntry(stream, buffer.subspan(head));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return true;
    head += *got;
  }
  return false;
}

// Whether the folder that will hold the link at `path` (below `top`) is
// reached through one of the links `made` so far: a name the plan took for a
// plain folder that the file system folds into a link's name (macOS's
// default one folds case, so "Dir/l" passes through the link "dir"). A
// folder not there yet is made as a folder, and a link that stood there
// before the extraction is followed like any folder.
bool passesThroughMade(const std::string& top, std::string_view path, const std::vector<EntryStatus>& made) {
  if (made.empty()) return false;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const Result<EntryStatus> status = entryStatus(top + "/" + std::string(path.substr(0, slash)));
    if (!status) return false;
    if (status->type != EntryType::symlink) continue;
    for (const EntryStatus& link : made) {
      if (link.sameObject(*status)) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> extractedPath(std::string_view destDir, std::string_view name) {
  Result<std::string> rel = entryPath(name);
  if (!rel) return rel;
  // An empty destination is the current folder.
  const std::string_view base = destDir.empty() ? std::string_view(".") : destDir;
  return cleanPath(std::string(base) + "/" + *rel);
}

namespace {

// Writes the archive below `destDir` as extractArchive says; with `install`,
// through it: each folder made, file written and link made is remembered
// there and each file's flush handed over, and the tree is flushed before
// this returns.
Result<ExtractedArchive> extract(std::string_view zipPath, std::string_view destDir, const CancelFlag* cancel,
                                 InstallTransaction* install) {
  Result<ZipArchive> zip = openArchive(zipPath);
  if (!zip) return std::unexpected(zip.error());

  const auto chunk = std::make_unique_for_overwrite<char[]>(copyChunk);
  const std::span<char> buffer(chunk.get(), copyChunk);

  // The whole archive is judged before anything is written: a link that
  // leads outside, or an entry that would be written through a link, refuses
  // it with nothing on the disk.
  Result<ListedEntries> listed = listEntries(*zip, buffer, cancel);
  if (!listed) return std::unexpected(listed.error());
  Result<ExtractionPlan> plan = planExtraction(listed->entries);
  if (!plan) return std::unexpected(plan.error());
  ExtractedArchive done;
  for (const ArchiveEntry& entry : listed->entries) {
    if (entry.kind != EntryKind::folder) continue;
    if (Result<std::string> place = entryPath(entry.name); place && *place != ".") done.folders.push_back(*place);
  }

  // The parent folder of the previous file: entries of one folder usually
  // follow each other, and a folder made here is never removed meanwhile.
  std::string madeDir;

  const std::string top = cleanPath(destDir.empty() ? std::string_view(".") : destDir);
  const auto makeParent = [&](const std::string& full) -> Result<void> {
    const std::string parent = parentPath(full);
    if (parent == madeDir) return {};
    if (auto made = install ? install->makeDirs(parent, 0755) : makeDirs(parent, 0755); !made) return made;
    madeDir = parent;
    return {};
  };

  for (const std::size_t index : plan->files) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    const std::string& name = listed->entries[index].name;
    Result<std::string> full = extractedPath(destDir, name);
    if (!full) return std::unexpected(full.error());

    // An AppleDouble companion is told by its first bytes, so its stream is
    // opened before anything is made for it; it is still read to its end,
    // so that a damaged one fails like any other entry.
    const bool maybeAppleDouble = isAppleDouble(*full, appleDoubleMagic);
    if (!maybeAppleDouble) {
      if (auto made = makeParent(*full); !made) return std::unexpected(made.error());
    }
    // The stream is declared first so that the file is closed before it.
    Result<EntryStream> stream = openEntry(*zip, index);
    if (!stream) return std::unexpected(stream.error());
    std::size_t head = 0;
    bool ended = false;
    if (maybeAppleDouble) {
      Result<bool> peeked = readHead(*stream, buffer, appleDoubleMagic.size(), head);
      if (!peeked) return std::unexpected(peeked.error());
      ended = *peeked;
      if (isAppleDouble(*full, std::string_view(buffer.data(), head))) {
        while (!ended) {
          if (cancelRequested(cancel)) return fail(cancelledCause);
          Result<std::size_t> got = readEntry(*stream, buffer);
          if (!got) return std::unexpected(got.error());
          ended = *got == 0;
        }
        continue;
      }
      if (auto made = makeParent(*full); !made) return std::unexpected(made.error());
    }
    const std::uint32_t mode = creationMode(listed->modes[index]);
    Result<FileHandle> file = openFile(*full, O_RDWR | O_CREAT | O_TRUNC, mode);
    if (!file) return std::unexpected(file.error());
    // Hashed from the buffers as they go to the file: the bytes written are
    // the bytes hashed, and nothing is read back.
    Sha256 hasher;
    if (head > 0) {
      const std::string_view piece(buffer.data(), head);
      if (auto wrote = writeAll(*file, piece); !wrote) return std::unexpected(wrote.error());
      hasher.update(piece);
    }
    while (!ended) {
      if (cancelRequested(cancel)) return fail(cancelledCause);
      Result<std::size_t> got = readEntry(*stream, buffer);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      const std::string_view piece(buffer.data(), *got);
      if (auto wrote = writeAll(*file, piece); !wrote) return std::unexpected(wrote.error());
      hasher.update(piece);
    }
    if (install) install->wroteFile(std::move(*file));
    // The stream's CRC-32 is that of the data it handed out, which was
    // verified against the recorded one at its end.
    Result<std::string> place = entryPath(name);
    done.files.push_back(
        ExtractedFile{index, std::move(*place), mode, stream->produced, stream->crc, toHex(hasher.finish())});
  }
  if (plan->stopsAt) return std::unexpected(*plan->stopsAt);

  // Links come last, once every file is written and verified, so no file is
  // ever written through one; nor is a link, though the disk may fold two
  // names of the plan into one.
  std::vector<EntryStatus> madeLinks;
  for (const PlannedLink& link : plan->links) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    if (passesThroughMade(top, link.path, madeLinks)) return std::unexpected(invalidPath(link.name));
    const std::string full = cleanPath(std::string(top) + "/" + link.path);
    if (auto made = makeParent(full); !made) return std::unexpected(made.error());
    if (auto linked = makeLink(link.target, full); !linked) return std::unexpected(linked.error());
    // Its folder is flushed like one that received a file.
    if (install) install->touched(parentPath(full));
    if (Result<EntryStatus> status = entryStatus(full); status) madeLinks.push_back(*status);
  }
  done.plan = std::move(*plan);
  if (!install) return done;
  // Every entry is in place by now; which folder is flushed first does not
  // matter, only that each flush comes after its folder's last change.
  if (auto flushed = install->flushWithin(top); !flushed) return std::unexpected(flushed.error());
  return done;
}

}  // namespace

Result<ExtractedArchive> extractArchive(std::string_view zipPath, std::string_view destDir, InstallTransaction& install,
                                        const CancelFlag* cancel) {
  return extract(zipPath, destDir, cancel, &install);
}

Result<ExtractedArchive> extractArchive(std::string_view zipPath, std::string_view destDir, const CancelFlag* cancel,
                                        Durability durability) {
  if (durability == Durability::unflushed) return extract(zipPath, destDir, cancel, nullptr);
  // Declared before the transaction that hands it files, so that a failed
  // extraction still waits for the flushes under way before the files go.
  DiskFlushes flushes;
  InstallTransaction install(flushes, std::string(destDir));
  return extract(zipPath, destDir, cancel, &install);
}

Result<void> unzip(std::string_view zipPath, std::string_view destDir, InstallTransaction& install,
                   const CancelFlag* cancel) {
  Result<ExtractedArchive> done = extractArchive(zipPath, destDir, install, cancel);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> unzip(std::string_view zipPath, std::string_view destDir, const CancelFlag* cancel,
                   Durability durability) {
  Result<ExtractedArchive> done = extractArchive(zipPath, destDir, cancel, durability);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace virelune
