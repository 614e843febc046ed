#pragma once
// The flag through which a caller asks a long operation (a download, an
// extraction, a folder walk) to give up.

#include <atomic>

namespace virelune {

// Raised by the caller, typically from a signal handler, and read by the
// operation between its steps. A signal handler may only store to an atomic
// that needs no lock; one that did could deadlock against the code it
// interrupted, so a platform where this one needs a lock must not build.
using CancelFlag = std::atomic<bool>;
static_assert(CancelFlag::is_always_lock_free, "a signal handler can only store to a lock-free atomic");

// Whether `flag` is given and raised.
inline bool cancelRequested(const CancelFlag* flag) { return flag != nullptr && flag->load(); }

// What an operation given up on a raised flag fails with, the same for a
// download and for the work on what it delivered.
inline constexpr const char* cancelledCause = "interrupted";

}  // namespace virelune
