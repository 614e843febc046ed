#pragma once
// Whether SSL_CERT_FILE and SSL_CERT_DIR choose the certificate authorities
// the HTTPS client trusts.
//
// Off Apple they do, as they do for the system's own TLS library: set, they
// replace the system's trust store (certificate_trust_posix.cpp). On macOS
// the SDK's libcurl verifies against what the system trusts, and a launcher
// that ships leaves it so. A test build there is configured with
// VIRELUNE_TRUST_SSL_CERT_FILE, so that SSL_CERT_FILE can name the tests'
// throwaway authority as the one trusted (certificate_trust_darwin.cpp).
// A build switch rather than a parameter: a shipped launcher has no input
// that could choose its trust.

namespace virelune {

extern const bool certificateVariablesHonoured;

}  // namespace virelune
