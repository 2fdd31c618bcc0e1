#pragma once

// The memory each I/O thread keeps for reuse by its next connections and requests: blocks of
// the sizes of pending operations, finished responses' strings, request states' blocks and
// the list a head's fields are ordered in and the header maps' own blocks, each a bounded
// amount. Not part of the layer's public interface.

#include "platform/httpserver/httpserver.hpp"

#include <array>
#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace web::httpserver::internal {

// Freed blocks of the few sizes ExactAllocator serves, kept per thread (a bounded number of
// each) for the next operation of that size.
class ExactBlocks {
 public:
  ExactBlocks() = default;
  ExactBlocks(const ExactBlocks&) = delete;
  ExactBlocks& operator=(const ExactBlocks&) = delete;
  ~ExactBlocks() {
    for (Bin& b : bins_) {
      for (std::size_t i = 0; i < b.n; ++i) ::operator delete(b.blocks[i]);
    }
  }
  static ExactBlocks& Mine() {
    thread_local ExactBlocks blocks;
    return blocks;
  }
  void* Allocate(std::size_t size) {
    for (Bin& b : bins_) {
      if (b.size == size && b.n > 0) return b.blocks[--b.n];
    }
    return ::operator new(size);
  }
  void Deallocate(void* p, std::size_t size) noexcept {
    for (Bin& b : bins_) {
      if (b.size == 0) b.size = size;
      if (b.size != size) continue;
      if (b.n < b.blocks.size()) {
        b.blocks[b.n++] = p;
        return;
      }
      break;
    }
    ::operator delete(p);
  }

 private:
  struct Bin {
    std::size_t size = 0;
    std::size_t n = 0;
    std::array<void*, 32> blocks{};
  };
  std::array<Bin, 4> bins_;
};

// Allocates an operation's exact size. The operations that stay pending while a connection
// waits idle use it: Asio's default recycling allocator would hand them a cached block of
// whatever size a finished operation left (often a write of several hundred bytes) and keep
// it for the whole wait. (std::allocator<void> is mapped back to that default, so this is a
// type of its own.)
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(ExactBlocks::Mine().Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { ExactBlocks::Mine().Deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// Memory of finished responses' strings, which the thread's next responses take over: a few
// strings, none larger than the buffer limit of a body, so that little is held per thread.
class SpareStrings {
 public:
  // Gives the empty `s` a spare's memory, if there is one.
  void Take(std::string& s) noexcept {
    if (n_ > 0) s = std::move(slots_[--n_]);
  }
  // Keeps the memory of `s`, which ends up empty.
  void Give(std::string& s) noexcept {
    if (s.capacity() <= kKeepMin) return;
    if (s.capacity() <= kKeepMax && n_ < slots_.size()) {
      s.clear();
      slots_[n_++] = std::move(s);
    }
    s = std::string();
  }
  static SpareStrings& Mine() {
    thread_local SpareStrings spares;
    return spares;
  }

 private:
  static constexpr std::size_t kKeepMin = 15;  // what a string holds without memory of its own
  static constexpr std::size_t kKeepMax = 4 * 1024;
  std::array<std::string, 6> slots_;
  std::size_t n_ = 0;
};

// Blocks of one size kept per thread for reuse, a few at most: the request states'.
class BlockCache {
 public:
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (std::size_t i = 0; i < n_; ++i) ::operator delete(blocks_[i]);
  }
  static BlockCache& Mine() {
    thread_local BlockCache cache;
    return cache;
  }
  void* Take(std::size_t size) { return n_ > 0 ? blocks_[--n_] : ::operator new(size); }
  void Give(void* p) noexcept {
    if (n_ < blocks_.size()) {
      blocks_[n_++] = p;
    } else {
      ::operator delete(p);
    }
  }

 private:
  std::array<void*, 4> blocks_{};
  std::size_t n_ = 0;
};

// The list a head's fields are put in order in: one per thread, its memory kept while small.
class FieldOrder {
 public:
  static std::vector<Field>& Mine() {
    thread_local std::vector<Field> fields;
    return fields;
  }
  static void Done(std::vector<Field>& fields) noexcept {
    fields.clear();
    if (fields.capacity() > kKeepMax) std::vector<Field>().swap(fields);
  }

 private:
  static constexpr std::size_t kKeepMax = 64;
};

// The memory of finished requests' and responses' field maps, kept per thread (a few
// maps' blocks, none large) for the next ones.
class HeaderMemory {
 public:
  // The fewest fields a kept map has room for (what a map gets at its first field).
  static constexpr std::size_t kMinFields = 8;
  // Gives `h`, which holds no fields and no memory, a kept map's memory if there is one.
  static void Take(Header& h) noexcept;
  // Keeps the memory of `h` if it is small; `h` ends up empty and holding no memory.
  static void Give(Header& h) noexcept;

 private:
  struct Kept;
  static Kept& Mine();
};

}  // namespace web::httpserver::internal
