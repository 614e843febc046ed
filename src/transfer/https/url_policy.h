#pragma once
// Which URLs the HTTPS client fetches, which responses it follows, and where
// a followed redirect leads.
//
// Owns no state: these are rules over a URL or a complete head.

#include <optional>
#include <string>

#include "transfer/https/response_head.h"

namespace virelune {

// Why `url` may not be fetched, if it may not: only https is ever spoken, and
// this is checked before anything is sent, for redirect targets as well.
std::optional<std::string> urlRefusal(const std::string& url);

// 301, 302, 303, 307 and 308 with a non-empty Location are followed; every
// other response is the final one. Read from the head alone, so a followed
// redirect's body is never waited for.
bool isFollowedRedirect(const ResponseHead& head);

// Where a redirect from `current` to `location` leads, resolved and encoded
// exactly as libcurl does when it follows a redirect itself.
std::string redirectTarget(const std::string& current, const std::string& location);

}  // namespace virelune
