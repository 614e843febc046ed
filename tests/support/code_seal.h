#pragma once
// Bundles sealed the way a Mac's signing tool seals them, for the feed
// check's seal tests: a _CodeSignature/CodeResources property list (written
// here as XML) whose "files2" dictionary lists each file by its SHA-256,
// each link by its target and each nested bundle by a code hash, and a
// realistic game bundle made with them.

#include <string>
#include <utility>
#include <vector>

namespace virelune::testing {

// Writes `base`/_CodeSignature/CodeResources, sealing every file and link
// below `base` (links not followed) except the signature's own folder, the
// paths in `unsealed` (relative to `base`: the main executable, Info.plist,
// PkgInfo) and anything below a folder of `nested`, which are sealed as
// nested code.
void writeSeal(const std::string& base, const std::vector<std::string>& nested,
               const std::vector<std::string>& unsealed);

// The CodeResources document that seals exactly these files (path relative
// to the resource base, and data), for archives forged in a test.
std::string sealOfFiles(const std::vector<std::pair<std::string, std::string>>& files);

// Makes the bundle folder `app` (named "<name>.app"), signed, as a game
// built with a current toolchain looks:
//   Contents/Info.plist, PkgInfo, MacOS/<name> (0755)
//   Contents/Resources/: icon.icns, run.sh (0755), en.lproj/InfoPlist.strings,
//     current.strings -> en.lproj/InfoPlist.strings
//   Contents/Frameworks/Engine.framework: its files in Versions/A (with the
//     program Engine and a tool in Helpers/ (0755)), Versions/Current -> A,
//     and the top-level links Engine, Resources and Helpers into
//     Versions/Current, sealed on its own
//   Contents/Frameworks/Crash Reporter.app: a helper application with its
//     own program, sealed on its own
//   Contents/_CodeSignature/CodeResources, with both nested bundles
void makeSignedBundle(const std::string& app);

}  // namespace virelune::testing
