#include "transfer/zip/archive_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/paths.h"

namespace virelune {
namespace {

constexpr std::uint32_t unixTypeBits = 0170000;
constexpr std::uint32_t unixLinkType = 0120000;
constexpr std::uint32_t anyExecuteBit = 0111;

// The components of `text` between its "/", empty ones included.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// A place below the destination: "" is the destination itself, otherwise
// names joined by "/" (the way entryPath gives them, with "." as "").
struct Place {
  std::string path;
  std::size_t depth = 0;

  void enter(std::string_view name) {
    if (!path.empty()) path += '/';
    path += name;
    ++depth;
  }
  void leave() {
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
    --depth;
  }
};

Place placeOf(std::string_view path) {
  Place place;
  if (path == ".") return place;
  for (std::string_view name : components(path)) place.enter(name);
  return place;
}

struct Resolved {
  Place place;
  int hops = 0;
};

// Resolves the archive's links as the system would, never above `floor`
// (the place of a folder every walk starts inside). Each link's resolution
// is worked out once and kept: a lookup that passes through a link goes on
// from where that link leads.
class LinkResolver {
 public:
  LinkResolver(const std::unordered_map<std::string, std::string>& targets, std::size_t floor)
      : targets_(targets), floor_(floor) {}

  // Where the link at `path` leads, and how many links its walk passed
  // through (not counting itself), or nullopt when the walk passes above the
  // floor or through too many links. `nesting` counts the links whose walks
  // are under way: each of them is one hop already.
  std::optional<Resolved> resolve(const std::string& path, int nesting = 0) {
    if (const auto known = done_.find(path); known != done_.end()) return known->second;
    if (nesting > maxLinkHops) return std::nullopt;
    Resolved out;
    out.place = placeOf(parentPath(path));
    for (std::string_view name : components(targets_.at(path))) {
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (out.place.depth <= floor_) return std::nullopt;
        out.place.leave();
        continue;
      }
      Place next = out.place;
      next.enter(name);
      if (!targets_.contains(next.path)) {
        out.place = std::move(next);
        continue;
      }
      std::optional<Resolved> through = resolve(next.path, nesting + 1);
      if (!through) return std::nullopt;
      out.hops += 1 + through->hops;
      if (out.hops > maxLinkHops) return std::nullopt;
      out.place = through->place;
    }
    done_.emplace(path, out);
    return out;
  }

  // Whether the link at `path` leads strictly inside the floor. Following
  // it is a hop of its own, besides those on the way.
  bool staysInside(const std::string& path) {
    const std::optional<Resolved> resolved = resolve(path);
    return resolved && resolved->hops < maxLinkHops && resolved->place.depth > floor_;
  }

 private:
  const std::unordered_map<std::string, std::string>& targets_;
  std::size_t floor_;
  std::map<std::string, Resolved> done_;
};

bool targetIsWellFormed(std::string_view target) {
  return !target.empty() && target.front() != '/' && target.size() <= maxLinkTarget &&
         target.find('\0') == std::string_view::npos;
}

std::unordered_map<std::string, std::string> targetsOf(std::span<const PlannedLink> links) {
  std::unordered_map<std::string, std::string> targets;
  for (const PlannedLink& link : links) targets[link.path] = link.target;
  return targets;
}

}  // namespace

EntryKind entryKind(bool folder, std::uint32_t unixMode) {
  if (folder) return EntryKind::folder;
  return (unixMode & unixTypeBits) == unixLinkType ? EntryKind::link : EntryKind::file;
}

std::uint32_t creationMode(std::uint32_t unixMode) { return (unixMode & anyExecuteBit) != 0 ? 0777 : 0666; }

bool isAppleDouble(std::string_view path, std::string_view head) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.starts_with("._") && head.starts_with(appleDoubleMagic);
}

Result<std::string> entryPath(std::string_view name) {
  // Cleaning lets "a/../b" through as "b" and keeps a rooted name below the
  // root; any ".." left (even inside a name such as "x..y") is refused, so
  // no name can reach outside the destination.
  const std::string cleaned = cleanPath(name);
  if (cleaned.find("..") != std::string::npos) return std::unexpected(invalidPath(name));
  // A rooted name lands below the destination.
  const std::string_view rel = std::string_view(cleaned).substr(cleaned.starts_with("/") ? 1 : 0);
  return std::string(rel.empty() ? std::string_view(".") : rel);
}

Error invalidPath(std::string_view name) { return Error{"zip contains invalid path: " + std::string(name)}; }

Error invalidLink(std::string_view name, std::string_view target) {
  return Error{"zip contains invalid link: " + std::string(name) + " -> " + std::string(target)};
}

Result<ExtractionPlan> planExtraction(std::span<const ArchiveEntry> entries) {
  ExtractionPlan plan;
  // Each entry's place, up to the first refused name.
  std::vector<std::string> places;
  for (const ArchiveEntry& entry : entries) {
    Result<std::string> place = entryPath(entry.name);
    if (!place) {
      plan.stopsAt = place.error();
      break;
    }
    places.push_back(std::move(*place));
  }

  // The last link entry of each place is the one made.
  std::map<std::string, std::size_t> linkAt;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (entries[i].kind == EntryKind::link) linkAt[places[i]] = i;
  }

  // Nothing may be written through a link, and a link's place has no other
  // kind of entry: the first entry that breaks this is named.
  std::map<std::string, EntryKind> kindAt;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const std::string& place = places[i];
    const EntryKind kind = entries[i].kind;
    if (kind == EntryKind::link && place == ".") return std::unexpected(invalidPath(entries[i].name));
    for (std::size_t slash = place.find('/'); slash != std::string::npos; slash = place.find('/', slash + 1)) {
      if (linkAt.contains(place.substr(0, slash))) return std::unexpected(invalidPath(entries[i].name));
    }
    const auto [seen, fresh] = kindAt.emplace(place, kind);
    if (!fresh && seen->second != kind && (kind == EntryKind::link || seen->second == EntryKind::link)) {
      return std::unexpected(invalidPath(entries[i].name));
    }
    if (kind == EntryKind::file) plan.files.push_back(i);
  }

  std::vector<std::size_t> made;
  for (const auto& [place, index] : linkAt) made.push_back(index);
  std::sort(made.begin(), made.end());
  for (std::size_t index : made) {
    const ArchiveEntry& entry = entries[index];
    if (!targetIsWellFormed(entry.target)) return std::unexpected(invalidLink(entry.name, entry.target));
    plan.links.push_back({places[index], entry.target, entry.name});
  }
  const std::unordered_map<std::string, std::string> targets = targetsOf(plan.links);
  LinkResolver resolver(targets, 0);
  for (const PlannedLink& link : plan.links) {
    if (!resolver.staysInside(link.path)) return std::unexpected(invalidLink(link.name, link.target));
  }
  return plan;
}

Result<void> checkLinksConfined(std::span<const PlannedLink> links, std::string_view folder) {
  const Place floor = placeOf(folder);
  const std::string below = floor.path.empty() ? std::string() : floor.path + "/";
  const std::unordered_map<std::string, std::string> targets = targetsOf(links);
  LinkResolver resolver(targets, floor.depth);
  for (const PlannedLink& link : links) {
    if (!link.path.starts_with(below)) continue;
    if (!resolver.staysInside(link.path)) return std::unexpected(invalidLink(link.name, link.target));
  }
  return {};
}

}  // namespace virelune
