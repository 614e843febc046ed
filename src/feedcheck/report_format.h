#pragma once
// The feed check's report as a console text and as one JSON document.

#include <string>

#include "feedcheck/feed_report.h"

namespace virelune {

// For a person: what the launcher reads from the manifest, then one line per
// checked item (verdict, size, time) with its findings below it, then the
// summary. Texts from the feed are shown with odd bytes escaped.
std::string reportText(const FeedReport& report);

// The same for a release pipeline: one JSON object, ending in a line feed.
// Texts from the feed that are not valid UTF-8 carry U+FFFD in place of the
// bytes that are not.
std::string reportJson(const FeedReport& report);

}  // namespace virelune
