#pragma once
// A seam of the HTTPS client for its tests: a gate consulted before each
// libcurl option is handed over, which lets a test play an older libcurl
// that lacks some option. The program never passes one. Only the client's
// own files and its tests include this; it is what keeps <curl/curl.h> out
// of the client's public header.

#include <curl/curl.h>

#include <functional>
#include <string_view>

#include "base/error.h"

namespace virelune {

struct HttpsOptions;
struct HttpsResponse;

// CURLE_OK lets libcurl itself answer; any other code is taken as libcurl's
// refusal of `option`.
using OptionGate = std::function<CURLcode(CURLoption option)>;

// httpsGet (https_client.h) with `gate` before each option.
Result<HttpsResponse> httpsGet(std::string_view url, const HttpsOptions& options, const OptionGate& gate);

}  // namespace virelune
