#include "transfer/unzip.h"

namespace virelune {

// Placeholder until the extraction lands.
Result<void> unzip(std::string_view, std::string_view) { return fail("zip: not a valid zip file"); }

}  // namespace virelune
