/*
 * Passes the text straight to printableText and returns its result.
 */
#include "support/printable.h"

#include "base/text.h"

namespace virelune::testing {

std::string printable(std::string_view text) { return printableText(text); }

}  // namespace virelune::testing
