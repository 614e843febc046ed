#pragma once
// Runs a clean-up action on every way out of a scope. Register it right after
// the resource it releases is acquired.

#include <utility>

namespace virelune {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F action) : action_(std::move(action)) {}
  ~ScopeGuard() { action_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F action_;
};

}  // namespace virelune
