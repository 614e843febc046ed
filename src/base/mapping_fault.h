#pragma once
// A file mapping stays as long as it was made, but its file may not: another
// program that shortens the file while it is mapped turns every later touch
// of a page past the new end into SIGBUS, which would end the process. A
// guard turns such a touch, within the mappings it covers and the calls it
// runs, into a failure of that call instead.

#include <csetjmp>
#include <csignal>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/file_mapping.h"

namespace virelune {

class MappingFaultGuard {
 public:
  // Covers `mappings` (which must outlive the guard) for the calls run
  // through it. Only one guard is active on a thread at a time; the handler
  // it installs is the process's until the guard is dropped, when the one
  // before it is restored.
  explicit MappingFaultGuard(std::initializer_list<const FileMapping*> mappings);
  ~MappingFaultGuard();
  MappingFaultGuard(const MappingFaultGuard&) = delete;
  MappingFaultGuard& operator=(const MappingFaultGuard&) = delete;

  // Runs `call(context)`; false when it touched a page of a covered mapping
  // that its file no longer holds, true when it returned. `call` must be a
  // plain function that holds no object with a destructor of its own while
  // it touches the mappings: after a fault, nothing of it runs to its end.
  [[nodiscard]] bool run(void (*call)(void*), void* context);

  // For the signal handler: whether `address` lies in a covered mapping.
  bool covers(const void* address) const;

 private:
  friend void onMappingFault(int, siginfo_t*, void*);
  std::vector<std::pair<const char*, std::size_t>> ranges_;
  struct sigaction previous_ {};
  bool installed_ = false;
  volatile bool armed_ = false;
  sigjmp_buf jump_{};
};

}  // namespace virelune
