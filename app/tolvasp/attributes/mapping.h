// A file mapped for reading can be shortened by another process while it is
// read, and a read of a page past its new end raises SIGBUS, which would end
// the process. While a MappedRead is alive on a thread, such a fault inside
// its range is survived: the page is replaced by zeros and the read is
// marked as cut short, so that the caller throws away what it read. A fault
// anywhere else goes to the handler that was there before, or ends the
// process as it always would.
#ifndef TOLVASP_APP_TOLVASP_ATTRIBUTES_MAPPING_H_
#define TOLVASP_APP_TOLVASP_ATTRIBUTES_MAPPING_H_

#include <signal.h>

#include <cstddef>

namespace tolvasp::attributes {

class MappedRead {
 public:
  // [begin, begin + size) is a mapping this thread is about to read.
  MappedRead(const void* begin, size_t size);
  ~MappedRead();
  MappedRead(const MappedRead&) = delete;
  MappedRead& operator=(const MappedRead&) = delete;

  // Whether a page of the range was gone when read.
  bool cutShort() const { return cut_ != 0; }

 private:
  friend void onMappedReadFault(int, siginfo_t*, void*);
  const char* begin_;
  const char* end_;
  MappedRead* outer_;
  volatile sig_atomic_t cut_ = 0;
};

}  // namespace tolvasp::attributes

#endif  // TOLVASP_APP_TOLVASP_ATTRIBUTES_MAPPING_H_
