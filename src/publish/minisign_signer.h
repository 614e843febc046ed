#pragma once
// Signing stays with the standard tool: the publisher's secret key is read
// by `minisign` alone, never by us.

#include <string_view>

#include "base/error.h"

namespace virelune {

// Runs `minisign -S -s <secretKeyFile> -m <file>`, found on PATH, with the
// console as its own, so that it asks for the key's password as it always
// does (a key made with -W asks nothing), and waits for it. It writes
// "<file>.minisig" with its default trusted comment, which names the file's
// last path component. Fails with "minisign: <why>" when it cannot be
// started or does not succeed.
Result<void> signWithMinisign(std::string_view file, std::string_view secretKeyFile);

}  // namespace virelune
