#pragma once
// Facts fixed when the launcher is built.

#include <string_view>

namespace virelune {

// The HTTPS URL of the patch manifest. Set at build time only (the CMake cache
// string VIRELUNE_MANIFEST_URL), so nothing at run time can point the launcher
// at another server.
std::string_view manifestURL();

}  // namespace virelune
