#include "platform/base/memory.hpp"

#include <malloc.h>

namespace web {

void KeepFreedMemory() {
  // Setting either value also ends glibc's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace web
