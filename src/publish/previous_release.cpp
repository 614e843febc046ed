#include "publish/previous_release.h"

#include <functional>
#include <map>

#include "base/file_system.h"
#include "base/paths.h"
#include "base/text.h"
#include "feedcheck/local_feed.h"
#include "metadata/manifest.h"

namespace virelune {
namespace {

constexpr std::size_t manifestLimit = 1 << 20;

// Where the file at `url` lies below the folder that `baseURL` serves.
Result<std::string> pathBelow(std::string_view url, std::string_view baseURL, std::string_view what) {
  const auto refuse = [&] {
    return fail("--previous: the " + std::string(what) + " line's URL " + printableText(url) +
                " is not a file under --base-url " + printableText(baseURL));
  };
  std::optional<std::string> relative = pathBelowBaseURL(url, baseURL);
  if (!relative) return refuse();
  return std::move(*relative);
}

}  // namespace

Result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  Result<FileHandle> file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  Result<std::string> text = readAtMost(*file, limit);
  if (text && text->size() > limit) return fail(path + ": too large for a manifest");
  return text;
}

Result<PreviousRelease> readPrevious(const std::string& folder, std::string_view baseURL) {
  Result<std::string> text = readSmallFile(joinPath({folder, manifestPath}), manifestLimit);
  if (!text) return fail("--previous: " + text.error().message);
  std::map<std::size_t, std::string> lines;
  std::map<std::string, std::size_t, std::less<>> lineOfPair;
  Result<manifest> parsed = parseManifest(*text, [&](const ManifestLine& line) {
    if (line.use != ManifestLine::Use::entry && line.use != ManifestLine::Use::gamePatch) return;
    lines[line.number] = std::string(trimSpace(line.text));
    if (line.use == ManifestLine::Use::entry) lineOfPair[std::string(pairOfType(line.type))] = line.number;
  });
  if (!parsed) return fail("--previous: " + parsed.error().message);
  const manifest& m = *parsed;
  PreviousRelease previous;
  const auto take = [&](std::string_view pair, const std::string& version, const std::string& url,
                        std::optional<PreviousLine>& into) -> Result<void> {
    const auto line = lineOfPair.find(pair);
    if (line == lineOfPair.end() || url.empty()) return {};
    Result<std::string> path = pathBelow(url, baseURL, pair);
    if (!path) return std::unexpected(path.error());
    const EntryPieces& pieces = piecesOf(m, pair);
    into = PreviousLine{version, pieces.pin, indexPinOf(pieces), lines[line->second], *path, {}};
    return {};
  };
  if (Result<void> r = take("setup_mac", m.setupVersionMac, m.setupURLMac, previous.setup); !r) {
    return std::unexpected(r.error());
  }
  if (Result<void> r = take("audio", m.audioVersion, m.audioURL, previous.audio); !r) return std::unexpected(r.error());
  if (Result<void> r = take("game", m.gameVersion, m.gameURL, previous.game); !r) return std::unexpected(r.error());
  for (const auto& [from, patch] : m.gamePatches) {
    if (patch.url.empty()) continue;
    Result<std::string> path = pathBelow(patch.url, baseURL, "game_patch");
    if (!path) return std::unexpected(path.error());
    previous.patches.push_back({patch.version, patch.pin, {}, lines[patch.line], *path, from});
  }
  return previous;
}

}  // namespace virelune
