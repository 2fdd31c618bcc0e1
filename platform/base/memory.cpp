#include "platform/base/memory.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace web {

void KeepFreedMemory() {
  // Setting either value also ends glibc's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  mallopt(M_ARENA_MAX, kArenas);
}

namespace {

class Trimmer {
 public:
  void Note() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++notes_;
    }
    wake_.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return notes_ != trimmed_; });
      // The rest of the burst first: a trim while it still frees would be repeated at once.
      for (std::uint64_t seen = notes_;;) {
        wake_.wait_for(lock, std::chrono::milliseconds(kTrimSettleMs));
        if (notes_ == seen) break;
        seen = notes_;
      }
      trimmed_ = notes_;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t notes_ = 0;
  std::uint64_t trimmed_ = 0;
};

Trimmer* startTrimmer() noexcept {
  try {
    auto* trimmer = new Trimmer;  // lives as long as the process, as its thread does
    std::thread([trimmer] { trimmer->Run(); }).detach();
    return trimmer;
  } catch (...) {
    return nullptr;  // no thread: the memory stays with the heaps, as before
  }
}

}  // namespace

void NoteLargeFree() noexcept {
  static Trimmer* const trimmer = startTrimmer();
  if (trimmer == nullptr) return;
  try {
    trimmer->Note();
  } catch (...) {
  }
}

}  // namespace web
