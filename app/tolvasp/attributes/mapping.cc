#include "app/tolvasp/attributes/mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace tolvasp::attributes {
namespace {

// Initial-exec, so that the handler reads it without calling into the
// dynamic loader.
__attribute__((tls_model("initial-exec"))) thread_local MappedRead* tls_read =
    nullptr;

struct sigaction previous_bus;
uintptr_t page_size = 4096;

}  // namespace

void onMappedReadFault(int sig, siginfo_t* info, void* context) {
  const char* at = static_cast<const char*>(info->si_addr);
  for (MappedRead* r = tls_read; r != nullptr; r = r->outer_) {
    if (at < r->begin_ || at >= r->end_) {
      continue;
    }
    const uintptr_t page = reinterpret_cast<uintptr_t>(at) & ~(page_size - 1);
    // A zero page in place of the one the file lost; the faulting read is
    // then repeated and succeeds.
    if (mmap(reinterpret_cast<void*>(page), page_size, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      r->cut_ = 1;
      return;
    }
    break;
  }
  if ((previous_bus.sa_flags & SA_SIGINFO) != 0 &&
      previous_bus.sa_sigaction != nullptr) {
    previous_bus.sa_sigaction(sig, info, context);
    return;
  }
  if (previous_bus.sa_handler != SIG_DFL &&
      previous_bus.sa_handler != SIG_IGN &&
      previous_bus.sa_handler != nullptr) {
    previous_bus.sa_handler(sig);
    return;
  }
  // The default action: on return the fault repeats and ends the process.
  signal(SIGBUS, SIG_DFL);
}

MappedRead::MappedRead(const void* begin, size_t size)
    : begin_(static_cast<const char*>(begin)),
      end_(static_cast<const char*>(begin) + size),
      outer_(tls_read) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = onMappedReadFault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &previous_bus);
  });
  tls_read = this;
}

MappedRead::~MappedRead() {
  tls_read = outer_;
}

}  // namespace tolvasp::attributes
