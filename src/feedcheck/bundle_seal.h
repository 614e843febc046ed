#pragma once
// The seal of an unpacked bundle, checked the way a Mac reads it: the
// bundle's _CodeSignature/CodeResources lists, in its "files2" dictionary,
// every resource the signature covers (a file by its SHA-256, a link by its
// target, nested code by its own signature), and the disk must hold exactly
// that. Only the resources are checked; the signatures of the programs
// themselves take a Mac's own tools (codesign --verify --deep --strict).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.h"

namespace virelune {

struct SealCheck {
  // The bundle has a seal (Contents/_CodeSignature/CodeResources). When it
  // has none, nothing else was looked at.
  bool sealed = false;
  // Entries of the seals (the bundle's and its nested bundles') that matched
  // the disk.
  std::size_t verified = 0;
  // Each path, relative to the bundle, that does not match its seal: a
  // sealed file or link that is missing or differs, a file or link the seal
  // does not list, a nested bundle whose seal is missing or unreadable, a
  // framework whose Versions/Current or top-level links are not links into
  // its current version, a seal that cannot be read. Sorted, each once.
  std::vector<std::string> broken;
  // A raised cancel flag ended the check early; the rest is incomplete.
  bool interrupted = false;
};

// Checks the seal of the bundle folder `bundle` (an application bundle with
// a Contents folder) and, through their own seals, of the nested bundles it
// lists. Nothing is written.
SealCheck checkBundleSeal(std::string_view bundle, const CancelFlag* cancel = nullptr);

}  // namespace virelune
