// One small GET per process: the whole cost of a launcher run that fetches the
// manifest and finds nothing to update, measured by timing many processes.
//
// usage: small_get_bench bare URL CA_DIR
//        small_get_bench ours URL
//
// "bare" is the least a libcurl program can do for the same request: one easy
// handle, default options, trust only the hashed certificate folder CA_DIR
// (no CA bundle file at all), body gathered into memory. "ours" is the
// launcher's downloadString, which takes its trust from SSL_CERT_DIR and
// SSL_CERT_FILE; the script runs it with SSL_CERT_DIR at the same folder so
// both load the same single certificate. Both modes live in one binary so
// that process start-up and library loading cost the same on each side.

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "metadata/manifest.h"
#include "metadata/manifest_fetch.h"
#include "transfer/download_string.h"

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

int bareGet(const char* url, const char* caDir) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return 1;
  std::string body;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_CAPATH, caDir);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  handle.reset();
  curl_global_cleanup();
  if (code != CURLE_OK) {
    std::fprintf(stderr, "small_get_bench: %s\n", curl_easy_strerror(code));
    return 1;
  }
  if (status >= 400 || body.empty()) {
    std::fprintf(stderr, "small_get_bench: status %ld, %zu bytes\n", status, body.size());
    return 1;
  }
  return 0;
}

int ourGet(const char* url) {
  const virelune::Result<std::string> body = virelune::downloadString(url);
  if (!body) {
    std::fprintf(stderr, "small_get_bench: %s\n", body.error().message.c_str());
    return 1;
  }
  if (body->empty()) {
    std::fprintf(stderr, "small_get_bench: empty body\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "bare") == 0) return bareGet(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "ours") == 0) return ourGet(argv[2]);
  std::fprintf(stderr, "usage: small_get_bench bare URL CA_DIR | small_get_bench ours URL\n");
  return 2;
}
