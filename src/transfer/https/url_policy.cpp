#include "transfer/https/url_policy.h"

#include <curl/curl.h>

#include <memory>

namespace virelune {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

}  // namespace

std::optional<std::string> urlRefusal(const std::string& url) {
  UrlPtr parsed(curl_url());
  if (!parsed) return "out of memory";
  const CURLUcode set = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) return std::string("invalid URL: ") + curl_url_strerror(set);
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "invalid URL: no scheme";
  const std::string name = scheme;
  curl_free(scheme);
  if (name != "https") return "unsupported protocol scheme \"" + name + "\": only https is allowed";
  return std::nullopt;
}

bool isFollowedRedirect(const ResponseHead& head) {
  const int s = head.status;
  const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  return redirect && head.location && !head.location->empty();
}

// libcurl's URL parser with the flags it uses when it follows a redirect
// (encode, and take spaces), on the current URL. Absolute or relative, the
// target then reads as libcurl would request it: spaces become %20 (+ in the
// query), bytes from 0x80 up become %XX, dot segments are removed, and a
// scheme-relative target, a query alone or a fragment is resolved against
// the current URL. Both flags are older than the 7.84 the client needs. Any
// scheme is accepted here so that the https check can name the one it
// refuses. A Location that does not parse is kept as it came; the https
// check then refuses it, as it refuses an absolute target whose fragment
// holds a space: libcurl follows neither.
std::string redirectTarget(const std::string& current, const std::string& location) {
  UrlPtr url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, current.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return location;
  }
  char* resolved = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return location;
  std::string target = resolved;
  curl_free(resolved);
  return target;
}

}  // namespace virelune
