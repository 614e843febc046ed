#include "base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "support/close_on_exec.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using namespace std::string_literals;
using testing::TempDir;

struct Outcome {
  std::vector<std::string> lines;
  std::optional<Error> error;
};

// Reads lines until the end or the first error.
template <class Lines>
Outcome readAll(Lines& reader) {
  Outcome out;
  for (;;) {
    Result<std::optional<std::string_view>> got = nextLine(reader);
    if (!got) {
      out.error = got.error();
      return out;
    }
    if (!*got) {
      // The end stays the end.
      Result<std::optional<std::string_view>> again = nextLine(reader);
      EXPECT_TRUE(again && !*again) << "a read past the end returned more";
      return out;
    }
    out.lines.emplace_back(**got);
  }
}

struct LineCase {
  std::string name;
  std::string input;
  std::vector<std::string> lines;  // what is read before the end or the error
  bool tooLong = false;
};

std::vector<LineCase> lineCases() {
  const std::string x65534(65534, 'x');
  const std::string x65535(65535, 'x');
  const std::string x65536(65536, 'x');
  std::string manyLines;
  std::vector<std::string> manyWant;
  // Lines ending in LF and in CR LF, some holding a carriage return of their
  // own at the end: before CR LF that one stays, before a bare LF it is the
  // one that goes.
  for (int i = 0; i < 30000; ++i) {
    const std::string text = "line " + std::to_string(i);
    const bool ownCR = i % 3 == 0;
    const bool crlf = i % 2 == 1;
    manyLines += text + (ownCR ? "\r" : "") + (crlf ? "\r\n" : "\n");
    manyWant.push_back(text + (ownCR && crlf ? "\r" : ""));
  }
  return {
      {"empty input", "", {}},
      {"one line without line feed", "a", {"a"}},
      {"one line with line feed", "a\n", {"a"}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"empty lines", "\n\n", {"", ""}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"only one CR dropped", "a\r\r\n", {"a\r"}},
      {"empty CR LF line", "\r\n", {""}},
      {"CR alone is content", "a\rb\rc", {"a\rb\rc"}},
      {"CR-only file is one line", "setup=1\raudio=2\r", {"setup=1\raudio=2\r"}},
      {"lone CR", "\r", {"\r"}},
      {"CR after LF starts the next line", "a\n\rb", {"a", "\rb"}},
      {"NUL bytes are content", "a\0b\n\0"s, {"a\0b"s, "\0"s}},
      {"invalid UTF-8 is content", "\xFF\xFE\n\xC0", {"\xFF\xFE", "\xC0"}},
      {"many lines across buffer refills", manyLines, manyWant},
      {"65535 bytes", x65535 + "\n", {x65535}},
      {"65536 bytes", x65536 + "\n", {}, true},
      {"65534 bytes CR LF", x65534 + "\r\n", {x65534}},
      {"65535 bytes CR LF", x65535 + "\r\n", {}, true},
      {"65535 bytes as last line", x65535, {x65535}},
      {"65536 bytes as last line", x65536, {}, true},
      {"65534 bytes CR as last line", x65534 + "\r", {x65534 + "\r"}},
      {"65535 bytes CR as last line", x65535 + "\r", {}, true},
      {"65535 bytes between lines", "first\n" + x65535 + "\nlast\n", {"first", x65535, "last"}},
      {"65536 bytes stops before later lines", "first\n" + x65536 + "\nlast\n", {"first"}, true},
      {"far longer line", "a\n" + std::string(200000, 'y') + "\nb\n", {"a"}, true},
  };
}

void expectOutcome(const LineCase& c, const Outcome& got, std::string_view source) {
  SCOPED_TRACE(std::string(source) + ": " + c.name);
  ASSERT_EQ(got.lines.size(), c.lines.size());
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    // Compared as a truth value so that a long line is not printed whole.
    EXPECT_TRUE(got.lines[i] == c.lines[i])
        << "line " << i << ": got " << got.lines[i].size() << " bytes, want " << c.lines[i].size();
  }
  if (c.tooLong) {
    ASSERT_TRUE(got.error.has_value()) << "no error";
    EXPECT_EQ(got.error->kind, ErrorKind::lineTooLong) << got.error->message;
    EXPECT_FALSE(got.error->message.empty());
  } else {
    EXPECT_FALSE(got.error.has_value()) << got.error->message;
  }
}

TEST(LineReader, TextLines) {
  for (const LineCase& c : lineCases()) {
    TextLines reader{c.input};
    expectOutcome(c, readAll(reader), "text");
  }
}

TEST(LineReader, FileLinesOverAFile) {
  TempDir dir;
  for (const LineCase& c : lineCases()) {
    const std::string path = dir / "lines.txt";
    testing::writeFile(path, c.input);
    Result<FileHandle> file = openFile(path, O_RDONLY, 0);
    ASSERT_TRUE(file) << file.error().message;
    FileLines reader{file->fd(), path};
    expectOutcome(c, readAll(reader), "file");
  }
}

// Feeds `input` into a pipe in pieces of `piece` bytes, each piece only once
// the reader has taken everything before it, so every read sees at most one
// piece and lines, carriage returns and line feeds arrive split.
class PieceWriter {
 public:
  PieceWriter(int fd, std::string input, std::size_t piece)
      : thread_([fd, input = std::move(input), piece] {
          for (std::size_t at = 0; at < input.size(); at += piece) {
            const std::string_view chunk = std::string_view(input).substr(at, piece);
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
            int pending = 1;
            while (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
              std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
          }
          ::close(fd);
        }) {}
  ~PieceWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(LineReader, FileLinesOverAPipeInSmallPieces) {
  for (const LineCase& c : lineCases()) {
    int ends[2];
    ASSERT_EQ(testing::pipeCloseOnExec(ends), 0);
    FileHandle readEnd(ends[0], "pipe");
    const std::size_t piece = c.input.size() < 100 ? 1 : 4093;
    Outcome got;
    {
      PieceWriter writer(ends[1], c.input, piece);
      FileLines reader{readEnd.fd(), "pipe"};
      got = readAll(reader);
      // Take what the reader left, so the writer can finish.
      char sink[4096];
      while (::read(readEnd.fd(), sink, sizeof sink) > 0) {
      }
    }
    expectOutcome(c, got, "pipe");
  }
}

// A source that hands over a few bytes at a time, as a response body may.
TEST(LineReader, StreamLinesInSmallPieces) {
  for (const LineCase& c : lineCases()) {
    const std::size_t piece = c.input.size() < 100 ? 1 : 4093;
    std::size_t at = 0;
    StreamLines reader{[&](std::span<char> room) -> Result<std::size_t> {
      const std::size_t count = std::min({piece, room.size(), c.input.size() - at});
      c.input.copy(room.data(), count, at);
      at += count;
      return count;
    }};
    expectOutcome(c, readAll(reader), "stream");
  }
}

// The source's error ends the reading as it is, not as a line too long.
TEST(LineReader, StreamLinesPassTheSourceErrorOn) {
  bool first = true;
  StreamLines reader{[&](std::span<char> room) -> Result<std::size_t> {
    if (!first) return fail("unexpected EOF");
    first = false;
    std::string_view("a\nb").copy(room.data(), 3);
    return std::size_t{3};
  }};
  const Outcome got = readAll(reader);
  EXPECT_EQ(got.lines, std::vector<std::string>{"a"});
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->kind, ErrorKind::failure);
  EXPECT_EQ(got.error->message, "unexpected EOF");
}

TEST(LineReader, ReadFailureIsNotLineTooLong) {
  TempDir dir;
  Result<FileHandle> folder = openFile(dir.path(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(folder) << folder.error().message;
  FileLines reader{folder->fd(), dir.path()};
  const Outcome got = readAll(reader);
  EXPECT_TRUE(got.lines.empty());
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->kind, ErrorKind::failure);
  EXPECT_EQ(got.error->message, "read " + dir.path() + ": Is a directory");
}

}  // namespace
}  // namespace virelune
