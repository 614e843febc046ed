#pragma once
// The libcurl options of one request: how they are handed over, and the
// ones every request gets whatever it is for (https only, HTTP/2, what is
// sent, proxies, which certificates are trusted).
//
// Owns: the first option the libcurl at hand refused, while a request is set
// up.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/https/byte_range.h"
#include "transfer/https/option_gate.h"

namespace virelune {

// Hands options to one libcurl handle, through the caller's gate when there
// is one, and keeps the first refusal; once there is one, later options are
// not handed over.
struct OptionSetter {
  CURL* easy;
  const OptionGate& gate;
  std::optional<std::string> refusal;

  // libcurl's answer to `value` for `option`, without recording a refusal.
  template <class T>
  CURLcode attempt(CURLoption option, T value) {
    const CURLcode gated = gate ? gate(option) : CURLE_OK;
    return gated != CURLE_OK ? gated : curl_easy_setopt(easy, option, value);
  }

  template <class T>
  void set(CURLoption option, std::string_view name, T value) {
    if (refusal) return;
    if (const CURLcode code = attempt(option, value); code != CURLE_OK) refuse(name, code);
  }

  void refuse(std::string_view name, CURLcode code);
};

// Hands `option` to `setter` under its own name, written once: the name is
// what a refusal reports ("refused option CURLOPT_PREREQFUNCTION").
#define VIRELUNE_SET_OPTION(setter, option, value) (setter).set(option, #option, value)

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// The header lines of a request beyond what libcurl always sends (Host and
// the User-Agent): the removal of libcurl's default Accept, then either the
// gzip offer or, for a request of a part of a body, its Range and If-Range.
// Null when memory ran out.
HeaderList requestHeaders(const std::optional<RangeRequest>& range);

// Sets what every request asks of libcurl, `headers` included (it must
// outlive the request). The environment's proxy and certificate variables
// are read here, for each request.
void setCommonOptions(OptionSetter& options, const curl_slist* headers);

}  // namespace virelune
