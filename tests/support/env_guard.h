#pragma once
// Sets or removes environment variables for one scope and puts back what was
// there before when the scope ends, so a test that points SSL_CERT_FILE or a
// proxy variable somewhere leaves the next test the environment it expects.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace virelune::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  // First value seen for each name, restored in reverse order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace virelune::testing
