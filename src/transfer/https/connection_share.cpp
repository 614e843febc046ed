#include "transfer/https/connection_share.h"

#include <curl/curl.h>

namespace virelune {

struct ConnectionShare::State {
  CURLSH* share = nullptr;
  ~State() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

ConnectionShare::ConnectionShare() : state_(std::make_unique<State>()) {
  state_->share = curl_share_init();
  if (state_->share == nullptr) return;
  // A libcurl that cannot share one of these only shares less: each request
  // then pays for what is not shared, as without a share.
  for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    (void)curl_share_setopt(state_->share, CURLSHOPT_SHARE, data);
  }
}

ConnectionShare::~ConnectionShare() = default;

void* ConnectionShare::handle() const { return state_->share; }

}  // namespace virelune
