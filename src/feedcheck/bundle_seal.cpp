#include "feedcheck/bundle_seal.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/file_system.h"
#include "base/paths.h"
#include "feedcheck/property_list.h"
#include "transfer/file_digest.h"
#include "transfer/sha256.h"

namespace virelune {
namespace {

// Where a signed bundle keeps its signature's parts, the seal among them,
// below its resource base (Contents/ for an application).
constexpr std::string_view signatureFolder = "_CodeSignature";
constexpr std::string_view sealName = "CodeResources";

// A seal larger than this is not read: the seals of the largest bundles are
// a few MiB.
constexpr std::uint64_t sealSizeLimit = 64ull << 20;

// Bundles nested deeper than this in one another are not followed: real
// bundles nest two or three deep.
constexpr int nestingLimit = 16;

// `relative` below `prefix`, both relative to the checked bundle.
std::string below(std::string_view prefix, std::string_view relative) {
  if (prefix.empty()) return std::string(relative);
  if (relative.empty()) return std::string(prefix);
  return std::string(prefix).append("/").append(relative);
}

bool isBelowFolder(std::string_view folder, std::string_view path) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The target of the link at `path`, or none when it is no readable link.
std::optional<std::string> linkTarget(const std::string& path) {
  std::array<char, 4096> buffer;
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (length < 0 || static_cast<std::size_t>(length) == buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

bool isType(const std::string& path, EntryType type) {
  const Result<EntryType> found = entryType(path);
  return found && *found == type;
}

// The whole of a small regular file, or none. Opened as a regular file
// only, so that nothing that stands there (a FIFO) can hold the check.
std::optional<std::string> readSmallFile(const std::string& path, std::uint64_t limit) {
  Result<FileHandle> file = openRegularFile(path);
  if (!file) return std::nullopt;
  Result<std::string> bytes = readAtMost(*file, limit);
  if (!bytes || bytes->size() > limit) return std::nullopt;
  return std::move(*bytes);
}

// A files2 key names a path below the resource base, cleaned as the signer
// writes it; anything else can match nothing on the disk.
bool isSealedPath(std::string_view key) {
  return !key.empty() && !key.starts_with('/') && cleanPath(key) == key && key != "." && key != ".." &&
         !key.starts_with("../");
}

// What a bundle is made of, for its seal: its folder, the folder its seal
// covers, and where its Info.plist and main executable stand in that one.
struct BundleLayout {
  std::string root;   // the bundle's folder on the disk
  std::string shown;  // the same, relative to the checked bundle ("" for it)
  std::string base;   // the resource base on the disk
  std::string baseShown;
  std::string infoPlist;         // relative to the base
  std::string executableFolder;  // relative to the base, "" for the base itself
};

class SealChecker {
 public:
  explicit SealChecker(const CancelFlag* cancel) : cancel_(cancel) {}

  enum class Outcome { checked, unsigned_ };

  // Checks the bundle at `root` (shown as `shown`) and the bundles it nests.
  Outcome checkBundle(const std::string& root, const std::string& shown, int depth) {
    std::optional<BundleLayout> layout = layoutOf(root, shown);
    if (!layout) return Outcome::checked;
    return checkSeal(*layout, depth);
  }

  SealCheck result() && {
    std::sort(broken_.begin(), broken_.end());
    broken_.erase(std::unique(broken_.begin(), broken_.end()), broken_.end());
    return SealCheck{true, verified_, std::move(broken_), interrupted_};
  }

 private:
  void brokenAt(std::string path) { broken_.push_back(std::move(path)); }

  bool cancelled() {
    if (cancelRequested(cancel_)) interrupted_ = true;
    return interrupted_;
  }

  // Where the seal of the bundle at `root` is, by the bundle's form: an
  // application keeps everything in Contents/; a framework keeps its files
  // in Versions/<current>/ and only links at its top; any other bundle is
  // its own base. A framework without a sound Versions/Current is noted and
  // gives none: there is no one version its seal could be read from.
  std::optional<BundleLayout> layoutOf(const std::string& root, const std::string& shown) {
    BundleLayout layout{root, shown, root, shown, "Info.plist", ""};
    Result<std::vector<DirEntry>> top = listDir(root);
    if (!top) {
      brokenAt(shown);
      return std::nullopt;
    }
    if (isType(joinPath({root, "Contents"}), EntryType::directory)) {
      layout.base = joinPath({root, "Contents"});
      layout.baseShown = below(shown, "Contents");
      layout.executableFolder = "MacOS";
      // Nothing beside Contents is sealed, so codesign --strict refuses
      // anything there as unsealed contents in the bundle's root.
      for (const DirEntry& entry : *top) {
        if (entry.name != "Contents") brokenAt(below(shown, entry.name));
      }
      return layout;
    }
    if (!isType(joinPath({root, "Versions"}), EntryType::directory)) return layout;
    // A framework: Versions/Current is a link to one version's folder beside
    // it, and every other name at the top is a link to the same name in
    // Versions/Current. A Mac resolves the framework's code and resources
    // through those links, so each must be exactly that.
    const std::string current = joinPath({root, "Versions", "Current"});
    const std::optional<std::string> version = isType(current, EntryType::symlink) ? linkTarget(current) : std::nullopt;
    const bool versionFound = version && !version->empty() && version->find('/') == std::string::npos &&
                              *version != "." && *version != ".." && *version != "Current" &&
                              isType(joinPath({root, "Versions", *version}), EntryType::directory);
    if (!versionFound) brokenAt(below(shown, "Versions/Current"));
    // The top-level names are checked either way: a framework zipped
    // without its links has copies in all of these places.
    for (const DirEntry& entry : *top) {
      if (entry.name == "Versions") continue;
      const std::string path = joinPath({root, entry.name});
      const std::optional<std::string> target = entry.type == EntryType::symlink ? linkTarget(path) : std::nullopt;
      const bool intoCurrent =
          target && *target == "Versions/Current/" + entry.name &&
          (!versionFound || entryType(joinPath({root, "Versions", *version, entry.name})).has_value());
      if (!intoCurrent) brokenAt(below(shown, entry.name));
    }
    if (!versionFound) return std::nullopt;
    layout.base = joinPath({root, "Versions", *version});
    layout.baseShown = below(shown, "Versions/" + *version);
    layout.infoPlist = "Resources/Info.plist";
    return layout;
  }

  // The main executable, relative to the base: the Info.plist's
  // CFBundleExecutable, or the bundle's name without its extension, as
  // bundles are named by default.
  static std::string mainExecutable(const BundleLayout& layout) {
    std::string name = baseName(layout.root);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    if (std::optional<std::string> info = readSmallFile(joinPath({layout.base, layout.infoPlist}), sealSizeLimit)) {
      if (Result<PropertyValue> plist = readPropertyList(*info)) {
        const PropertyValue* executable = valueOf(*plist, "CFBundleExecutable");
        if (executable != nullptr && executable->kind == PropertyValue::Kind::string && !executable->bytes.empty()) {
          name = executable->bytes;
        }
      }
    }
    return below(layout.executableFolder, name);
  }

  // Whether a path below the base is left out of every seal by the rules
  // the signing tools apply (the standard rules a seal's "rules2" holds;
  // custom rules are no longer accepted by the system, so these are all a
  // bundle can have). Each is named with its reason.
  static bool omitted(std::string_view path, std::string_view executable) {
    // The main executable carries the code signature itself, which covers
    // it; the seal covers the rest.
    if (path == executable) return true;
    // The top Info.plist is bound to the code signature by its hash in the
    // signature's own directory, and PkgInfo is left out by the standard
    // rules ("^Info\.plist$" and "^PkgInfo$", omit).
    if (path == "Info.plist" || path == "PkgInfo") return true;
    // A notarization ticket is stapled here after signing, so no seal can
    // list it.
    if (path == sealName) return true;
    // Finder's folder settings, which the standard rules omit anywhere
    // ("^(.*/)?\.DS_Store$").
    if (baseName(path) == ".DS_Store") return true;
    // Localization version files, omitted by the standard rules
    // ("^Resources/.*\.lproj/locversion.plist$").
    constexpr std::string_view lprojVersion = ".lproj/locversion.plist";
    if (path.starts_with("Resources/") && path.size() >= 10 + lprojVersion.size() && path.ends_with(lprojVersion)) {
      return true;
    }
    return false;
  }

  // Checks the seal at the layout's base against what stands there.
  Outcome checkSeal(const BundleLayout& layout, int depth) {
    const std::string sealShown = below(layout.baseShown, std::string(signatureFolder) + "/" + std::string(sealName));
    const std::string sealPath = joinPath({layout.base, signatureFolder, sealName});
    const Result<EntryType> sealType = entryType(sealPath);
    if (!sealType && sealType.error().kind == ErrorKind::notFound &&
        !isType(joinPath({layout.base, signatureFolder}), EntryType::directory)) {
      return Outcome::unsigned_;
    }
    std::optional<std::string> document =
        sealType && *sealType == EntryType::regular ? readSmallFile(sealPath, sealSizeLimit) : std::nullopt;
    std::optional<PropertyValue> seal;
    if (document) {
      if (Result<PropertyValue> read = readPropertyList(*document)) seal = std::move(*read);
    }
    const PropertyValue* files = seal ? valueOf(*seal, "files2") : nullptr;
    if (files == nullptr || files->kind != PropertyValue::Kind::dictionary) {
      brokenAt(sealShown);
      return Outcome::checked;
    }

    // Everything below the base but the signature's own folder, by path
    // relative to the base; a walk never follows links, so a sealed path
    // that runs through one is not found, as the seal never lists such.
    std::map<std::string, EntryType, std::less<>> onDisk;
    std::set<std::string, std::less<>> folders;
    walkTree(layout.base, [&](const WalkEntry& entry) {
      if (cancelled()) return WalkStep::stop;
      if (entry.path == layout.base) return WalkStep::proceed;
      std::string relative(entry.path.substr(layout.base.size() + 1));
      if (entry.error != nullptr) {
        brokenAt(below(layout.baseShown, relative));
        return WalkStep::proceed;
      }
      if (entry.type == EntryType::directory) {
        if (relative == signatureFolder) return WalkStep::skipFolder;
        folders.insert(std::move(relative));
      } else {
        onDisk.emplace(std::move(relative), entry.type);
      }
      return WalkStep::proceed;
    });
    if (interrupted_) return Outcome::checked;

    std::set<std::string, std::less<>> listed;
    std::vector<std::string> nestedFolders;
    for (std::size_t i = 0; i < files->keys.size(); ++i) {
      if (cancelled()) return Outcome::checked;
      const std::string& key = files->keys[i];
      const PropertyValue& entry = files->values[i];
      const std::string shown = below(layout.baseShown, key);
      if (!isSealedPath(key)) {
        brokenAt(shown);
        continue;
      }
      listed.insert(key);
      // What stands at the path (a plain value, not an optional: g++ 12
      // mistakes an optional enum for uninitialised, which breaks -Werror).
      const auto found = onDisk.find(key);
      const bool present = found != onDisk.end() || folders.contains(key);
      const EntryType type = found != onDisk.end() ? found->second : EntryType::directory;
      const std::string path = joinPath({layout.base, key});
      const PropertyValue* optional = valueOf(entry, "optional");
      if (!present && optional != nullptr && optional->kind == PropertyValue::Kind::boolean && optional->boolean) {
        continue;  // an optional resource may be absent, but not different
      }
      const PropertyValue* link = valueOf(entry, "symlink");
      const PropertyValue* cdhash = valueOf(entry, "cdhash");
      const PropertyValue* hash2 = entry.kind == PropertyValue::Kind::data ? &entry : valueOf(entry, "hash2");
      bool matches = false;
      if (link != nullptr) {
        matches = link->kind == PropertyValue::Kind::string && present && type == EntryType::symlink &&
                  linkTarget(path) == link->bytes;
      } else if (cdhash != nullptr) {
        if (present && type == EntryType::directory) {
          // A nested bundle: its own seal covers everything below it.
          nestedFolders.push_back(key);
          if (depth >= nestingLimit) {
            brokenAt(shown);
            continue;
          }
          const std::size_t brokenBefore = broken_.size();
          if (checkBundle(path, shown, depth + 1) == Outcome::unsigned_) brokenAt(shown);
          matches = broken_.size() == brokenBefore;
          if (!matches) continue;  // what is wrong in it is noted already
        } else {
          // A program signed on its own: its signature is a Mac's to check.
          matches = present && type == EntryType::regular;
        }
      } else if (hash2 != nullptr && hash2->kind == PropertyValue::Kind::data && present &&
                 type == EntryType::regular) {
        const Result<Sha256Digest> digest = fileDigest(path);
        matches = digest && hash2->bytes.size() == digest->size() &&
                  std::equal(digest->begin(), digest->end(), hash2->bytes.begin(),
                             [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
      }
      if (matches) {
        ++verified_;
      } else {
        brokenAt(shown);
      }
    }

    const std::string executable = mainExecutable(layout);
    for (const auto& [relative, type] : onDisk) {
      if (listed.contains(relative) || omitted(relative, executable)) continue;
      const bool inNested = std::any_of(nestedFolders.begin(), nestedFolders.end(),
                                        [&](const std::string& folder) { return isBelowFolder(folder, relative); });
      if (!inNested) brokenAt(below(layout.baseShown, relative));
    }
    return Outcome::checked;
  }

  const CancelFlag* cancel_;
  std::size_t verified_ = 0;
  std::vector<std::string> broken_;
  bool interrupted_ = false;
};

}  // namespace

SealCheck checkBundleSeal(std::string_view bundle, const CancelFlag* cancel) {
  SealChecker checker(cancel);
  if (checker.checkBundle(std::string(bundle), "", 0) == SealChecker::Outcome::unsigned_) return SealCheck{};
  return std::move(checker).result();
}

}  // namespace virelune
