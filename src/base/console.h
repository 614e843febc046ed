#pragma once
// The launcher's one way to the console.

#include <functional>
#include <string_view>

namespace virelune {

// Writes `text` to standard output at once, unbuffered. Failures are ignored:
// a console that is closed or gone must not stop an update, and a broken pipe
// must not kill the process.
void writeConsole(std::string_view text);

// The same for standard error, for programs whose standard output carries a
// document that progress text must not mix into.
void writeConsoleError(std::string_view text);

// Where a piece of code that reports progress writes it; the launcher's
// console by default. A sink may keep state of its own (whether the last
// text left a progress line open, say).
using ConsoleSink = std::function<void(std::string_view text)>;

}  // namespace virelune
