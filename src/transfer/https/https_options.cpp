#include "transfer/https/https_options.h"

#include <cstdlib>
#include <initializer_list>

#include "transfer/https/certificate_trust.h"
#include "transfer/transfer_limits.h"

namespace virelune {
namespace {

constexpr char userAgent[] = "Virelune-Launcher/1.0";
constexpr long keepAliveSeconds = 30;

// The first non-empty value among the named environment variables.
const char* environmentValue(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// Only https may be spoken. CURLOPT_PROTOCOLS_STR came with libcurl 7.85 and
// deprecated the bit mask it replaced. Built against 7.85 headers or later,
// the client asks for the text option and falls back to the mask when the
// libcurl it runs with is older; built against 7.84 headers, which do not
// know the text option, it sets the mask alone. Either way the https check of
// every URL and redirect target is the real guard.
void allowHttpsOnly(OptionSetter& options) {
  if (options.refusal) return;
#if LIBCURL_VERSION_NUM >= 0x075500
  if (options.attempt(CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK) return;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  VIRELUNE_SET_OPTION(options, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
}

// Where certificates are trusted from. On Linux the system's hashed
// certificate folder is preferred to its single bundle file: it holds the
// same authorities but is looked up lazily, where the bundle costs tens of
// milliseconds to parse on every start. SSL_CERT_FILE and SSL_CERT_DIR
// override the two, as they do for the system's own TLS library; on macOS
// only in a test build (certificate_trust.h), since there the SDK's libcurl
// keeps its own trust. A folder is set only when there is one: some TLS
// backends (Secure Transport) refuse the folder option outright.
void configureTrust(OptionSetter& options) {
  if (certificateVariablesHonoured) {
    const char* file = environmentValue({"SSL_CERT_FILE"});
    const char* folder = environmentValue({"SSL_CERT_DIR"});
    char* builtinFolder = nullptr;
    if (curl_easy_getinfo(options.easy, CURLINFO_CAPATH, &builtinFolder) != CURLE_OK) builtinFolder = nullptr;
    if (folder == nullptr) folder = builtinFolder;
    if (file != nullptr || folder != nullptr) {
      VIRELUNE_SET_OPTION(options, CURLOPT_CAINFO, file);
      if (folder != nullptr) VIRELUNE_SET_OPTION(options, CURLOPT_CAPATH, folder);
    }
  }
}

}  // namespace

void OptionSetter::refuse(std::string_view name, CURLcode code) {
  refusal = "libcurl " + std::string(curl_version_info(CURLVERSION_NOW)->version) + " refused option " +
            std::string(name) + ": " + curl_easy_strerror(code);
}

HeaderList requestHeaders(const std::optional<RangeRequest>& range) {
  // libcurl adds "Accept: */*" by default; the launcher sends no header of
  // its own beyond its User-Agent and the gzip offer, or a resume's range.
  HeaderList headers(curl_slist_append(nullptr, "Accept:"));
  const auto add = [&headers](const std::string& line) {
    if (headers) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) headers.reset();
    }
  };
  if (!range) {
    add("Accept-Encoding: gzip");
  } else {
    add("Range: bytes=" + std::to_string(range->from) + "-" + (range->last ? std::to_string(*range->last) : ""));
    add("If-Range: " + range->validator);
  }
  return headers;
}

void setCommonOptions(OptionSetter& options, const curl_slist* headers) {
  allowHttpsOnly(options);
  VIRELUNE_SET_OPTION(options, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are the client's to follow
  VIRELUNE_SET_OPTION(options, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  VIRELUNE_SET_OPTION(options, CURLOPT_USERAGENT, userAgent);
  VIRELUNE_SET_OPTION(options, CURLOPT_HTTPHEADER, headers);
  // The body is decoded by the client, not by libcurl, which would decode
  // any encoding it knows whatever was offered.
  VIRELUNE_SET_OPTION(options, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  VIRELUNE_SET_OPTION(options, CURLOPT_TCP_KEEPALIVE, 1L);
  VIRELUNE_SET_OPTION(options, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
  VIRELUNE_SET_OPTION(options, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
  VIRELUNE_SET_OPTION(options, CURLOPT_BUFFERSIZE, 65536L);
  // libcurl looks at the rate only once the request is on its way, so the
  // connect and handshake limits stay the only ones before that.
  VIRELUNE_SET_OPTION(options, CURLOPT_LOW_SPEED_LIMIT, stallBytesPerSecond);
  VIRELUNE_SET_OPTION(options, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTime().count()));
  // No signals: otherwise libcurl swaps the process's SIGPIPE handler around
  // every call and may time name lookups with an alarm, neither of which is
  // safe beside the flush queue's threads. Its sockets are written with
  // MSG_NOSIGNAL or SO_NOSIGPIPE instead.
  VIRELUNE_SET_OPTION(options, CURLOPT_NOSIGNAL, 1L);
  // Proxies as the environment names them; the capitalised names win.
  const char* proxy = environmentValue({"HTTPS_PROXY", "https_proxy"});
  const char* noProxy = environmentValue({"NO_PROXY", "no_proxy"});
  VIRELUNE_SET_OPTION(options, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  if (noProxy != nullptr) VIRELUNE_SET_OPTION(options, CURLOPT_NOPROXY, noProxy);
  configureTrust(options);
}

}  // namespace virelune
