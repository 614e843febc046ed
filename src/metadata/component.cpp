#include "metadata/component.h"

#include "base/text.h"

namespace virelune {
namespace {

static_assert(componentKinds[0].kind == ComponentKind::setup && componentKinds[1].kind == ComponentKind::audio &&
                  componentKinds[2].kind == ComponentKind::game,
              "kindRow indexes the table by the kind's value");

component offered(ComponentKind kind, std::string_view pair, const std::string& version, const std::string& url,
                  const manifest& m) {
  const EntryPieces& pieces = piecesOf(m, pair);
  return {
      kind, kindRow(kind).name, pair, version, url, pieces.pin, pieces.size, pieces.malformedSize, indexPinOf(pieces)};
}

}  // namespace

component pickSetup(const manifest& m) {
  if (!trimSpace(m.setupURLMac).empty()) {
    return offered(ComponentKind::setup, "setup_mac", m.setupVersionMac, m.setupURLMac, m);
  }
  return offered(ComponentKind::setup, "setup", m.setupVersion, m.setupURL, m);
}

std::array<component, 3> componentsOf(const manifest& m) {
  return {pickSetup(m), offered(ComponentKind::audio, "audio", m.audioVersion, m.audioURL, m),
          offered(ComponentKind::game, "game", m.gameVersion, m.gameURL, m)};
}

bool isDue(const component& c, std::string_view installed) {
  return shouldUpdate(installed, c.version) && !c.url.empty();
}

Result<void> requirePin(const component& c) {
  if (c.pin.empty()) return fail(std::string(c.entryType) + ": no sha256 pin in the signed manifest");
  if (c.malformedSize) return fail(std::string(c.entryType) + ": a malformed size in the signed manifest");
  return {};
}

const GamePatch* patchFor(const manifest& m, std::string_view installed, bool signedFeed) {
  installed = trimSpace(installed);
  if (installed.empty()) return nullptr;
  const auto found = m.gamePatches.find(installed);
  if (found == m.gamePatches.end()) return nullptr;
  const GamePatch& patch = found->second;
  if (patch.version != trimSpace(m.gameVersion) || patch.url.empty()) return nullptr;
  if (signedFeed && (patch.pin.empty() || patch.malformedSize)) return nullptr;
  return &patch;
}

std::string& recordedVersion(versions& record, ComponentKind kind) { return record.*kindRow(kind).recorded; }

const std::string& recordedVersion(const versions& record, ComponentKind kind) {
  return record.*kindRow(kind).recorded;
}

}  // namespace virelune
