#pragma once
// A seam into the HTTPS client for its tests: a stand-in for the answer of
// the libcurl the program runs with to each option it sets, so that a test
// can play an older libcurl that lacks some of them.

#include <curl/curl.h>

#include <functional>
#include <string_view>

#include "transfer/https_client.h"

namespace virelune {

// Consulted before each option is handed to libcurl: CURLE_OK lets libcurl
// itself answer; any other code is taken as libcurl's refusal.
using OptionGate = std::function<CURLcode(CURLoption option)>;

// httpsGet, with every libcurl option first put to `gate`.
Result<HttpsResponse> httpsGetThroughGate(std::string_view url, const HttpsOptions& options, OptionGate gate);

}  // namespace virelune
