#include "launcher/build_config.h"

#ifndef VIRELUNE_MANIFEST_URL
#error "VIRELUNE_MANIFEST_URL must be defined by the build"
#endif

namespace virelune {

std::string_view manifestURL() { return VIRELUNE_MANIFEST_URL; }

}  // namespace virelune
