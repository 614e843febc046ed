#pragma once
// The three standard descriptors at start.
//
// A desktop starter may start the launcher with descriptor 0, 1 or 2 closed.
// The next file or socket the launcher opens would then take that number,
// and console text written to descriptor 1 would land in a download, a TLS
// connection or libcurl's wake-up pipe. Opening the null device onto every
// closed one before anything else is opened rules that out.

#include "base/error.h"

namespace virelune {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed and
// leaves the open ones as they are. Afterwards all three are open, so no
// later open can be given one of them. Fails with "open /dev/null: <reason>"
// when the null device cannot be opened.
Result<void> openStandardDescriptors();

}  // namespace virelune
