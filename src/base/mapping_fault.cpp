#include "base/mapping_fault.h"

namespace virelune {
namespace {

// The guard whose call is running on this thread, if any. A signal handler
// can reach only what is static; this is the one such state, set and
// cleared by the guard around its call alone.
thread_local MappingFaultGuard* activeGuard = nullptr;

}  // namespace

void onMappingFault(int signal, siginfo_t* info, void* /*context*/) {
  MappingFaultGuard* guard = activeGuard;
  if (guard != nullptr && guard->armed_ && info != nullptr && guard->covers(info->si_addr)) {
    guard->armed_ = false;
    siglongjmp(guard->jump_, 1);
  }
  // Not a fault of ours: the handler before this one takes it, as if this
  // one were never installed. A fault repeats once this returns; a signal
  // sent by another process is raised again.
  if (guard != nullptr) ::sigaction(SIGBUS, &guard->previous_, nullptr);
  if (info == nullptr || info->si_code <= 0) (void)::raise(signal);
}

MappingFaultGuard::MappingFaultGuard(std::initializer_list<const FileMapping*> mappings) {
  for (const FileMapping* mapping : mappings) {
    if (mapping != nullptr && mapping->size() > 0) ranges_.emplace_back(mapping->data(), mapping->size());
  }
  struct sigaction action {};
  action.sa_sigaction = onMappingFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  installed_ = ::sigaction(SIGBUS, &action, &previous_) == 0;
}

MappingFaultGuard::~MappingFaultGuard() {
  if (installed_) ::sigaction(SIGBUS, &previous_, nullptr);
}

bool MappingFaultGuard::covers(const void* address) const {
  const auto* at = static_cast<const char*>(address);
  for (const auto& [start, size] : ranges_) {
    if (at >= start && at < start + size) return true;
  }
  return false;
}

bool MappingFaultGuard::run(void (*call)(void*), void* context) {
  MappingFaultGuard* const before = activeGuard;
  activeGuard = this;
  // The signal mask is saved and restored with the jump: the handler runs
  // with SIGBUS blocked, and a jump that kept it blocked would make the
  // next fault end the process at once.
  if (sigsetjmp(jump_, 1) != 0) {
    activeGuard = before;
    return false;
  }
  armed_ = true;
  call(context);
  armed_ = false;
  activeGuard = before;
  return true;
}

}  // namespace virelune
