#pragma once
// The transfer limits fixed when the launcher is built (the CMake cache
// settings VIRELUNE_STALL_LIMIT_SECONDS and VIRELUNE_RETRY_WAIT_MS). A shipped
// build gets 60 s and 1 s; the test build makes both short. Nothing at run
// time changes them.

#include <chrono>

namespace virelune {

// A request that receives less than 1 KiB in this time has stalled.
std::chrono::seconds stallTime();

// The bytes per second below which a request counts as stalled: 1 KiB over
// the 60 s a shipped build waits, the same rate over a test build's time.
inline constexpr long stallBytesPerSecond = 17;

// The wait before the first retry of a download that ended early; each
// further retry waits twice as long as the one before.
std::chrono::milliseconds firstRetryWait();

}  // namespace virelune
