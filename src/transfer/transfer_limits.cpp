#include "transfer/transfer_limits.h"

#ifndef VIRELUNE_STALL_LIMIT_SECONDS
#error "VIRELUNE_STALL_LIMIT_SECONDS must be defined by the build"
#endif
#ifndef VIRELUNE_RETRY_WAIT_MS
#error "VIRELUNE_RETRY_WAIT_MS must be defined by the build"
#endif

namespace virelune {

std::chrono::seconds stallTime() { return std::chrono::seconds(VIRELUNE_STALL_LIMIT_SECONDS); }

std::chrono::milliseconds firstRetryWait() { return std::chrono::milliseconds(VIRELUNE_RETRY_WAIT_MS); }

}  // namespace virelune
