#include "transfer/download_file.h"

#include "transfer/https_client.h"

namespace virelune {

Result<void> downloadFile(std::string_view url, std::string_view) {
  auto response = httpsGet(url);
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace virelune
