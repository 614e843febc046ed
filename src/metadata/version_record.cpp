#include "metadata/version_record.h"

#include <fcntl.h>

#include <optional>
#include <string>

#include "base/durable_file.h"
#include "base/file_system.h"
#include "base/line_reader.h"
#include "base/text.h"

namespace virelune {
namespace {

// One line of the record: "key = value", with blanks allowed around both.
// Lines that set none of the three keys change nothing.
void applyLine(std::string_view line, versions& record) {
  line = trimSpace(line);
  if (line.empty()) return;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string key = lowerCase(trimSpace(line.substr(0, equals)));
  const std::string_view value = trimSpace(line.substr(equals + 1));
  if (key == "setup") {
    record.setup = value;
  } else if (key == "audio") {
    record.audio = value;
  } else if (key == "game") {
    record.game = value;
  }
}

}  // namespace

versions loadVersions(std::string_view path) {
  versions record;
  Result<FileHandle> file = openRegularFile(path);
  if (!file) return record;
  FileLines lines{file->fd(), file->path()};
  for (;;) {
    // A read failure or an over-long line ends the reading quietly: the
    // record keeps what was read, and anything missing is installed again.
    Result<std::optional<std::string_view>> line = nextLine(lines);
    if (!line || !*line) break;
    applyLine(**line, record);
  }
  return record;
}

Result<void> saveVersions(std::string_view path, const versions& v) {
  DiskFlushes flushes(0);
  return saveVersions(path, v, flushes);
}

Result<void> saveVersions(std::string_view path, const versions& v, FlushSink& flushes) {
  std::string content;
  content.reserve(v.setup.size() + v.audio.size() + v.game.size() + 20);
  content.append("setup=").append(v.setup).append("\n");
  content.append("audio=").append(v.audio).append("\n");
  content.append("game=").append(v.game).append("\n");

  // The record vouches for what is installed, so it is replaced whole, as
  // the last step of a run: a power cut leaves the old record or the new
  // one, never an empty one, and the new one only once it is on the disk.
  return replaceFile(path, content, 0644, flushes);
}

bool shouldUpdate(std::string_view local, std::string_view remote) {
  const std::string_view wanted = trimSpace(remote);
  if (wanted.empty()) return false;
  // Nothing recorded differs from any version offered.
  return trimSpace(local) != wanted;
}

}  // namespace virelune
