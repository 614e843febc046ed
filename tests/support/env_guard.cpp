#include "support/env_guard.h"

#include <stdlib.h>

#include <algorithm>

namespace virelune::testing {

EnvGuard::~EnvGuard() {
  for (auto entry = saved_.rbegin(); entry != saved_.rend(); ++entry) {
    if (entry->second) {
      ::setenv(entry->first.c_str(), entry->second->c_str(), 1);
    } else {
      ::unsetenv(entry->first.c_str());
    }
  }
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void EnvGuard::remember(const std::string& name) {
  const bool known = std::ranges::any_of(saved_, [&](const auto& entry) { return entry.first == name; });
  if (known) return;
  const char* value = ::getenv(name.c_str());
  saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace virelune::testing
