#pragma once
// The index text of a ZIP archive, written by a reader of its own (python's
// zipfile module) rather than ours, so that a test serves the index a
// publisher's tool would serve beside an archive made by any archiver.

#include <string>
#include <string_view>

namespace virelune::testing {

// The index of `zip` (the archive's bytes): "virelune-index 1", then one
// line per entry in central-directory order, a folder for a name ending in
// "/", a link for a recorded Unix link mode (its data the target), a file
// otherwise (755 for any execute bit, else 644).
std::string zipIndexText(std::string_view zip);

}  // namespace virelune::testing
