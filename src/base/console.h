#pragma once
// The launcher's one way to the console.

#include <string_view>

namespace virelune {

// Writes `text` to standard output at once, unbuffered. Failures are ignored:
// a console that is closed or gone must not stop an update, and a broken pipe
// must not kill the process.
void writeConsole(std::string_view text);

}  // namespace virelune
