// Off Apple the certificate variables choose the trusted authorities, as
// they do for the system's own TLS library. certificate_trust_darwin.cpp
// takes this file's place on Apple (CMakeLists.txt picks one of the two).

#include "transfer/https/certificate_trust.h"

namespace virelune {

const bool certificateVariablesHonoured = true;

}  // namespace virelune
