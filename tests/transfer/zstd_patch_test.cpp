#include "transfer/zstd_patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "support/forked_child.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"
#include "support/zstd_tool.h"

namespace virelune {
namespace {

using testing::makeZstdPatch;
using testing::readFile;
using testing::runZstd;
using testing::TempDir;
using testing::writeFile;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

std::string randomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// Bytes shaped like a game's data archive: runs of text-like words, of
// structured records and of already-compressed media, so the patch tool meets
// both repeats within the archive and data found only in the reference.
std::string gameLikeData(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* const words[] = {"ka", "ri", "lo", "mu", "sen", "ta", "vel", "une", "dor", "as", "qu", "om"};
  std::string data;
  data.reserve(size + 64 * KiB);
  while (data.size() < size) {
    const std::size_t run = 1 * KiB + rng() % (32 * KiB);
    const std::size_t end = data.size() + run;
    switch (rng() % 4) {
      case 0:
      case 1:
        while (data.size() < end) {
          data += words[rng() % std::size(words)];
          data += rng() % 9 == 0 ? ".\n" : " ";
        }
        break;
      case 2:
        for (std::uint32_t i = 0; data.size() < end; ++i) {
          data.append(reinterpret_cast<const char*>(&i), 4);
          data.append(4, static_cast<char>(rng() % 4));
          data.append(8, '\0');
        }
        break;
      default:
        data += randomBytes(run, rng());
    }
  }
  data.resize(size);
  return data;
}

// `data` with `count` edits spread evenly over it, one in the middle of each
// of `count` equal stretches: overwrites, insertions and removals of a few
// dozen bytes, so that everything after an insertion or removal moves. With
// an even count, the bytes around the middle of `data` stay as they were.
std::string withScatteredEdits(std::string data, int count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int k = count - 1; k >= 0; --k) {
    const std::size_t at = (2 * static_cast<std::size_t>(k) + 1) * data.size() / (2 * static_cast<std::size_t>(count));
    const std::size_t length = 8 + rng() % 56;
    switch (k % 3) {
      case 0:
        data.replace(at, length, randomBytes(length, rng()));
        break;
      case 1:
        data.insert(at, randomBytes(length, rng()));
        break;
      default:
        data.erase(at, length);
    }
  }
  return data;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// What a failed comparison of two large files shows: their sizes and where
// they first differ, not their bytes.
std::string difference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(at);
}

TEST(ZstdPatch, RealPatchesApplyToTheNewVersionWithAndWithoutPin) {
  const std::string middle = gameLikeData(3 * MiB, 3);
  struct Case {
    std::string name;
    std::string oldData;
    std::string newData;
    // Made as a plain frame (`zstd NEW -o PATCH`), which refers to nothing:
    // the tool cannot make a patch to an empty file.
    bool plainFrame = false;
  };
  const std::string small = gameLikeData(48 * KiB, 1);
  const std::string fewMiB = gameLikeData(5 * MiB, 2);
  const Case cases[] = {
      {"a small archive, a few changes", small, withScatteredEdits(small, 6, 11)},
      {"a few MiB, changes scattered over it", fewMiB, withScatteredEdits(fewMiB, 80, 12)},
      // A patch far larger than one piece read from it.
      {"a MiB of new media in the middle", middle,
       middle.substr(0, middle.size() / 2) + randomBytes(MiB, 13) + middle.substr(middle.size() / 2)},
      {"identical versions", small, small},
      {"an empty new version", small, "", true},
      {"from an empty old version", "", small},
  };
  const mode_t expectedMode = 0666 & ~currentUmask();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string oldPath = dir / "Game-old.rgssad";
    const std::string newPath = dir / "Game-new.rgssad";
    const std::string patchPath = dir / "Game.rgssad.patch";
    const std::string outPath = dir / "Game.rgssad.new";
    writeFile(oldPath, c.oldData);
    writeFile(newPath, c.newData);
    if (c.plainFrame) {
      runZstd({"-q", "-f", newPath, "--long=31", "-19", "-o", patchPath}, dir / "zstd.log");
    } else {
      makeZstdPatch(oldPath, newPath, patchPath);
    }

    const Result<PatchFrame> frame = readPatchFrame(patchPath);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(frame->contentSize, c.newData.size());
    EXPECT_TRUE(frame->hasChecksum);
    EXPECT_LE(frame->windowSize, maxPatchWindow);

    const Result<void> unpinned = applyPatch(oldPath, patchPath, outPath);
    ASSERT_TRUE(unpinned) << unpinned.error().message;
    std::string got = readFile(outPath);
    EXPECT_TRUE(got == c.newData) << difference(got, c.newData);
    struct stat info;
    ASSERT_EQ(::stat(outPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, expectedMode);
    EXPECT_EQ(readFile(oldPath), c.oldData) << "the reference was changed";

    // Over a longer file left from an earlier attempt, which must not show
    // through at the end.
    writeFile(outPath, std::string(c.newData.size() + 4 * KiB, 'x'));
    const Result<void> pinned = applyPatch(oldPath, patchPath, outPath, testing::sha256Of(c.newData));
    ASSERT_TRUE(pinned) << pinned.error().message;
    got = readFile(outPath);
    EXPECT_TRUE(got == c.newData) << difference(got, c.newData);
  }
}

// The failures share one fixture: an old version of random bytes, so that
// every stretch of the new version can only come from the reference, and
// its patch.
class ZstdPatchFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    oldData_ = new std::string(randomBytes(2 * MiB, 21));
    newData_ = new std::string(withScatteredEdits(*oldData_, 20, 22));
    TempDir dir;
    writeFile(dir / "old", *oldData_);
    writeFile(dir / "new", *newData_);
    makeZstdPatch(dir / "old", dir / "new", dir / "patch");
    patch_ = new std::string(readFile(dir / "patch"));
  }
  static void TearDownTestSuite() {
    delete oldData_;
    delete newData_;
    delete patch_;
  }
  static const std::string& oldData() { return *oldData_; }
  static const std::string& newData() { return *newData_; }
  static const std::string& patch() { return *patch_; }

 private:
  static std::string* oldData_;
  static std::string* newData_;
  static std::string* patch_;
};
std::string* ZstdPatchFailure::oldData_ = nullptr;
std::string* ZstdPatchFailure::newData_ = nullptr;
std::string* ZstdPatchFailure::patch_ = nullptr;

// The paths and pin one failing application is given.
struct Attempt {
  std::string reference;
  std::string patch;
  std::string out;
  std::string pin;
  std::string dir;
};

TEST_F(ZstdPatchFailure, EveryFaultIsAShortCauseAndNeverACrash) {
  struct Case {
    std::string name;
    // Changes the good attempt (the old version, its patch, a free output
    // path, the new version's pin) into the faulty one.
    std::function<void(Attempt&)> arrange;
    // The causes it may fail with ("{ref}", "{patch}", "{out}" stand for
    // the paths). Where two are listed, which one comes depends on how the
    // tool chose to encode the data, not on this code.
    std::vector<std::string> causes;
    // Refused before the output is created.
    bool outputUntouched = false;
  };
  const std::string decodes = "does not decode against the installed archive";
  const std::string checksum = "checksum mismatch";
  const Case cases[] = {
      {"not a zstd file", [](Attempt& a) { writeFile(a.patch, "This is not a patch.\n"); }, {"not a zstd frame"}, true},
      {"an empty patch", [](Attempt& a) { writeFile(a.patch, ""); }, {"not a zstd frame"}, true},
      {"a missing patch", [](Attempt& a) { a.patch += ".missing"; }, {"open {patch}: No such file or directory"}, true},
      {"a frame without checksum (--no-check)",
       [](Attempt& a) { makeZstdPatch(a.reference, a.dir + "/new", a.patch, {"--no-check"}); },
       {"frame has no checksum"},
       true},
      {"a frame without content size (made from a pipe)",
       [](Attempt& a) {
         // The tool reads its input as a stream, so it cannot write the size
         // in front; a patch from a stream must still be told how much comes.
         runZstd({"-q", "-c", "--patch-from=" + a.reference, "--long=31", "-19",
                  "--stream-size=" + std::to_string(newData().size()), "--no-content-size"},
                 a.dir + "/zstd.log", a.dir + "/new", a.patch);
       },
       {"frame has no content size"},
       true},
      {"a patch cut inside its frame header",
       [](Attempt& a) { writeFile(a.patch, patch().substr(0, 6)); },
       {"truncated patch"},
       true},
      {"a patch cut in the middle",
       [](Attempt& a) { writeFile(a.patch, patch().substr(0, patch().size() / 2)); },
       {"truncated patch"}},
      {"a patch missing its last byte",
       [](Attempt& a) { writeFile(a.patch, patch().substr(0, patch().size() - 1)); },
       {"truncated patch"}},
      {"trailing garbage after the frame",
       [](Attempt& a) { writeFile(a.patch, patch() + "garbage"); },
       {"trailing data after the frame"}},
      {"a second frame after the first",
       [](Attempt& a) { writeFile(a.patch, patch() + patch()); },
       {"trailing data after the frame"}},
      {"a byte in the patch's data changed",
       [](Attempt& a) {
         std::string damaged = patch();
         damaged[damaged.size() / 2] ^= 0x55;
         writeFile(a.patch, damaged);
       },
       {decodes, checksum}},
      {"a reference with one byte changed",
       [](Attempt& a) {
         std::string changed = oldData();
         changed[changed.size() / 2] ^= 0x01;
         writeFile(a.reference, changed);
       },
       {checksum}},
      {"a shorter reference",
       [](Attempt& a) { writeFile(a.reference, oldData().substr(0, oldData().size() - 4 * KiB)); },
       {decodes, checksum}},
      {"a reference of the new version", [](Attempt& a) { writeFile(a.reference, newData()); }, {decodes, checksum}},
      {"an empty reference", [](Attempt& a) { writeFile(a.reference, ""); }, {decodes}},
      {"a missing reference", [](Attempt& a) { a.reference += ".missing"; }, {"open {ref}: No such file or directory"}},
      {"a folder as the reference",
       [](Attempt& a) {
         a.reference = a.dir + "/folder";
         ASSERT_TRUE(makeDirs(a.reference, 0755));
       },
       {"open {ref}: Is a directory"}},
      {"a result that does not match the pin",
       [](Attempt& a) { a.pin = testing::sha256Of(oldData()); },
       {"sha256 of the patched archive does not match the manifest"}},
      {"an output path whose folder is missing",
       [](Attempt& a) { a.out = a.dir + "/missing/Game.rgssad.new"; },
       {"open {out}: No such file or directory"}},
      {"a file in place of the output's folder",
       [](Attempt& a) {
         writeFile(a.dir + "/file", "x");
         a.out = a.dir + "/file/Game.rgssad.new";
       },
       {"open {out}: Not a directory"}},
      {"a FIFO as the reference",
       [](Attempt& a) {
         a.reference = a.dir + "/fifo";
         ASSERT_EQ(::mkfifo(a.reference.c_str(), 0644), 0);
       },
       {"open {ref}: not a regular file"}},
      {"a FIFO as the patch",
       [](Attempt& a) {
         a.patch = a.dir + "/fifo";
         ASSERT_EQ(::mkfifo(a.patch.c_str(), 0644), 0);
       },
       {"open {patch}: not a regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Attempt attempt{dir / "Game.rgssad", dir / "Game.rgssad.patch", dir / "Game.rgssad.new",
                    testing::sha256Of(newData()), dir.path()};
    writeFile(attempt.reference, oldData());
    writeFile(dir / "new", newData());
    writeFile(attempt.patch, patch());
    c.arrange(attempt);

    const Result<void> result = applyPatch(attempt.reference, attempt.patch, attempt.out, attempt.pin);
    ASSERT_FALSE(result) << "applied";
    std::vector<std::string> causes;
    for (std::string cause : c.causes) {
      for (const auto& [name, path] : {std::pair{"{ref}", attempt.reference}, std::pair{"{patch}", attempt.patch},
                                       std::pair{"{out}", attempt.out}}) {
        if (const std::size_t at = cause.find(name); at != std::string::npos)
          cause.replace(at, std::strlen(name), path);
      }
      causes.push_back(cause);
    }
    EXPECT_NE(std::find(causes.begin(), causes.end(), result.error().message), causes.end())
        << "failed with: " << result.error().message;
    // A failed patch holds no room on the disk, whenever it failed.
    EXPECT_FALSE(entryType(attempt.out)) << "the output was left";
  }
}

// The output's name is ours: a link standing there (here to the reference
// itself, which would zero the installed archive and kill the run with
// SIGBUS) is removed, never followed, and the result is a new file.
TEST_F(ZstdPatchFailure, TheOutputIsANewFileNeverTheReferenceOrALinksTarget) {
  TempDir dir, outside;
  writeFile(dir / "Game.rgssad", oldData());
  writeFile(dir / "Game.rgssad.patch", patch());
  writeFile(outside / "theirs", "their data");
  for (const std::string& target : {dir / "Game.rgssad", outside / "theirs", outside / "absent"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(::symlink(target.c_str(), (dir / "Game.rgssad.new").c_str()), 0);
    const Result<void> applied = applyPatch(dir / "Game.rgssad", dir / "Game.rgssad.patch", dir / "Game.rgssad.new",
                                            testing::sha256Of(newData()));
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(entryType(dir / "Game.rgssad.new"), EntryType::regular);
    EXPECT_TRUE(readFile(dir / "Game.rgssad.new") == newData());
    EXPECT_TRUE(readFile(dir / "Game.rgssad") == oldData()) << "the reference changed";
    EXPECT_EQ(readFile(outside / "theirs"), "their data");
    EXPECT_FALSE(entryType(outside / "absent")) << "created through a dangling link";
    ASSERT_TRUE(removeEntry(dir / "Game.rgssad.new"));
  }
}

// With the manifest's length of the archive, a frame that declares another
// size is refused before anything is claimed: a 60-byte frame from an
// unsigned host could otherwise claim all of a player's free space.
TEST_F(ZstdPatchFailure, ADeclaredSizeOtherThanTheManifestsClaimsNothing) {
  TempDir dir;
  writeFile(dir / "old", oldData());
  writeFile(dir / "patch", patch());
  const std::uint64_t size = newData().size();
  const Result<void> other = applyPatch(dir / "old", dir / "patch", dir / "out", {}, nullptr, size + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "the patched archive would be " + std::to_string(size) +
                                       " bytes, not the manifest's " + std::to_string(size + 1));
  EXPECT_FALSE(entryType(dir / "out"));
  const Result<void> same = applyPatch(dir / "old", dir / "patch", dir / "out", {}, nullptr, size);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(readFile(dir / "out") == newData());
}

TEST_F(ZstdPatchFailure, ARaisedCancelFlagStopsItAsInterrupted) {
  TempDir dir;
  writeFile(dir / "old", oldData());
  writeFile(dir / "patch", patch());
  const CancelFlag raised{true};
  const Result<void> result = applyPatch(dir / "old", dir / "patch", dir / "out", {}, &raised);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "interrupted");
}

#ifdef __linux__
// The result is written through a mapping, where a disk without room for a
// page cannot fail the write: the process would die of SIGBUS. So the room
// is claimed first, and a disk too small is a failure like any other. The
// small disk is a tmpfs mounted in a mount namespace of a child's own.
TEST_F(ZstdPatchFailure, ADiskTooSmallForTheResultFailsWithoutACrash) {
  TempDir dir;
  writeFile(dir / "old", oldData());
  writeFile(dir / "patch", patch());
  const std::string small = dir / "small";
  ASSERT_TRUE(makeDirs(small, 0755));
  const std::string out = small + "/Game.rgssad.new";
  constexpr int applied = 10, otherCause = 11, cannotMount = 12, leftBehind = 13;
  const Result<int> status = testing::forkedStatus([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return cannotMount;
    }
    const Result<void> result = applyPatch(dir / "old", dir / "patch", out);
    if (result) return applied;
    // What was claimed is given back: the output is gone.
    struct stat left;
    if (::lstat(out.c_str(), &left) == 0) return leftBehind;
    return result.error().message == "fallocate " + out + ": No space left on device" ? 0 : otherCause;
  });
  ASSERT_TRUE(status) << status.error().message;
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == cannotMount) {
    GTEST_SKIP() << "no small tmpfs can be mounted here (needs the right to make a mount namespace)";
  }
  ASSERT_FALSE(WIFSIGNALED(*status)) << "killed by signal " << WTERMSIG(*status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), applied) << "2 MiB were written to a 1 MiB disk";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "failed with another cause than a full disk (13: the output was left)";
}
#endif

#ifdef __linux__
// Another program shortens the installed archive while the patch is decoded
// against it. The gate is the kernel's: a permission watch on the patch file
// holds the applier's second read of it (its first piece, after the frame
// header) until the reference has been cut to nothing, so every touch of the
// reference's mapping after that lies past its end. The apply must fail as
// "not usable" instead of dying of SIGBUS, and leave no output.
TEST_F(ZstdPatchFailure, AReferenceShortenedDuringTheApplyFailsItWithoutACrash) {
  TempDir dir;
  const std::string reference = dir / "Game.rgssad", patchPath = dir / "Game.rgssad.patch",
                    out = dir / "Game.rgssad.new";
  writeFile(reference, oldData());
  writeFile(patchPath, patch());
  const int watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (watch < 0) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
  if (::fanotify_mark(watch, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, patchPath.c_str()) != 0) {
    ::close(watch);
    GTEST_SKIP() << "the patch file cannot be watched here: " << std::strerror(errno);
  }
  std::atomic<bool> done{false};
  std::atomic<int> cut{0};
  std::thread gate([&] {
    int reads = 0;
    while (!done.load()) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      if (got <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (++reads == 2 && ::truncate(reference.c_str(), 0) == 0) cut = 1;
        fanotify_response allow{event->fd, FAN_ALLOW};
        (void)::write(watch, &allow, sizeof allow);
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  });
  constexpr int failedAsMeant = 0, applied = 10, otherCause = 11, leftBehind = 12;
  const std::string report = dir / "report";
  const Result<int> status = testing::forkedStatus([&] {
    (void)::alarm(20);
    const Result<void> result = applyPatch(reference, patchPath, out);
    if (result) return applied;
    writeFile(report, result.error().message);
    struct stat left;
    if (::lstat(out.c_str(), &left) == 0) return leftBehind;
    return result.error().message == "the installed archive changed while the patch was applied" ? failedAsMeant
                                                                                                 : otherCause;
  });
  done = true;
  gate.join();
  ::close(watch);
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_EQ(cut.load(), 1) << "the gate never cut the reference";
  ASSERT_FALSE(WIFSIGNALED(*status)) << "killed by signal " << WTERMSIG(*status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), failedAsMeant) << readFile(report);
}
#endif

// A frame header: the magic number, the descriptor byte, then `rest` (the
// window descriptor, the content size) and a few bytes of block so nothing
// about the header itself is short.
std::string frameHead(unsigned char descriptor, std::string rest) {
  return std::string("\x28\xb5\x2f\xfd", 4) + static_cast<char>(descriptor) + rest + std::string(8, '\0');
}

std::string littleEndian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

TEST(ZstdPatchFrame, TheHeaderDecidesBeforeAnythingIsDecoded) {
  // Descriptor bits: 7-6 the content size's width (2: four bytes, 3: eight),
  // 5 single segment (the window is the content size), 3 reserved, 2 the
  // checksum.
  constexpr unsigned char sized4 = 0x80, sized8 = 0xc0, singleSegment = 0x20, reserved = 0x08, checked = 0x04;
  // Window descriptors: exponent (log - 10) in the high five bits, eighths
  // added in the low three.
  const char window2GiB = static_cast<char>(21 << 3), window2GiBAndAnEighth = static_cast<char>(21 << 3 | 1),
             window4GiB = static_cast<char>(22 << 3);
  struct Case {
    std::string name;
    std::string head;
    std::string cause;  // empty: read with the values below
    std::uint64_t contentSize = 0;
    std::uint64_t windowSize = 0;
  };
  const Case cases[] = {
      {"a 2 GiB window, the largest", frameHead(sized4 | checked, window2GiB + littleEndian(5000, 4)), "", 5000,
       std::uint64_t{1} << 31},
      {"an eighth more than 2 GiB", frameHead(sized4 | checked, window2GiBAndAnEighth + littleEndian(5000, 4)),
       "frame window larger than 2 GiB"},
      {"a 4 GiB window", frameHead(sized4 | checked, window4GiB + littleEndian(5000, 4)),
       "frame window larger than 2 GiB"},
      {"one segment of 3 GiB, which is its window",
       frameHead(sized8 | singleSegment | checked, littleEndian(std::uint64_t{3} << 30, 8)),
       "frame window larger than 2 GiB"},
      {"one segment of 2 GiB", frameHead(sized8 | singleSegment | checked, littleEndian(std::uint64_t{1} << 31, 8)), "",
       std::uint64_t{1} << 31, std::uint64_t{1} << 31},
      {"no checksum", frameHead(sized4, window2GiB + littleEndian(5000, 4)), "frame has no checksum"},
      {"no content size", frameHead(checked, std::string(1, window2GiB)), "frame has no content size"},
      {"the reserved bit set", frameHead(sized4 | reserved | checked, window2GiB + littleEndian(5000, 4)),
       "unsupported frame parameter"},
      {"a skippable frame", std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "abcd", "not a zstd frame"},
      {"three bytes of the magic number", std::string("\x28\xb5\x2f", 3), "not a zstd frame"},
      {"the magic number alone", std::string("\x28\xb5\x2f\xfd", 4), "truncated patch"},
      {"a header cut before its content size", frameHead(sized4 | checked, "").substr(0, 6) + littleEndian(5, 1),
       "truncated patch"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "patch", c.head);
    const Result<PatchFrame> frame = readPatchFrame(dir / "patch");
    if (!c.cause.empty()) {
      ASSERT_FALSE(frame) << "read";
      EXPECT_EQ(frame.error().message, c.cause);
      // The same check stops an application before it creates the output.
      const Result<void> applied = applyPatch(dir / "patch", dir / "patch", dir / "out");
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().message, c.cause);
      EXPECT_FALSE(exists(dir / "out"));
      continue;
    }
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(frame->contentSize, c.contentSize);
    EXPECT_EQ(frame->windowSize, c.windowSize);
    EXPECT_TRUE(frame->hasChecksum);
  }
  EXPECT_EQ(readPatchFrame(dir / "missing").error().message,
            "open " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace virelune
