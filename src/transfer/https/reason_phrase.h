#pragma once

#include <string_view>

namespace virelune {

// The standard reason phrase for an HTTP status code ("Not Found" for 404),
// or an empty text for a code without one. HTTP/2 and later carry no reason
// phrase on the wire, so the status text of such a response is built from it.
std::string_view reasonPhrase(int status);

}  // namespace virelune
