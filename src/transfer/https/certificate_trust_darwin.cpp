// On macOS the SDK's libcurl keeps the system's trust; only a test build
// (VIRELUNE_TRUST_SSL_CERT_FILE) lets SSL_CERT_FILE name the authority. This
// file takes the place of certificate_trust_posix.cpp on Apple
// (CMakeLists.txt picks one of the two).

#include "transfer/https/certificate_trust.h"

namespace virelune {

#ifdef VIRELUNE_TRUST_SSL_CERT_FILE
const bool certificateVariablesHonoured = true;
#else
const bool certificateVariablesHonoured = false;
#endif

}  // namespace virelune
