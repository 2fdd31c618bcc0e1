#pragma once

// A connection's input buffer. Not part of the layer's public interface.

#include "platform/httpserver/internal/head.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace web::httpserver::internal {

inline constexpr std::size_t kReadChunk = 16 * 1024;
// What a connection holds while it waits for a request; a read op that stays pending (unlike
// a readiness wait) costs Asio no epoll_ctl, so the wait is a read into this block.
inline constexpr std::size_t kSmallRead = 192;

// The connection's input: bytes received and not yet consumed. While the connection waits
// idle with nothing buffered it keeps only a small block: the next request head is read
// into it (a typical head fits), and it grows when a head or body needs more.
class InBuffer {
 public:
  std::string_view View() const noexcept { return {data_.get() + beg_, end_ - beg_}; }
  std::size_t Size() const noexcept { return end_ - beg_; }
  void Consume(std::size_t n) noexcept {
    beg_ += n;
    if (beg_ == end_) beg_ = end_ = 0;
  }
  // Room for at least `want` more bytes.
  std::span<char> Prepare(std::size_t want) {
    if (cap_ - end_ < want && beg_ > 0) {
      std::memmove(data_.get(), data_.get() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    if (cap_ - end_ < want) {
      // Doubling stops at what the longest head needs, so a head near the limit is held once.
      const std::size_t cap = std::max(std::min(cap_ * 2, kHeadLimit + kReadChunk), end_ + want);
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(bigger.get(), data_.get(), end_);
      data_ = std::move(bigger);
      cap_ = cap;
    }
    return {data_.get() + end_, cap_ - end_};
  }
  // Room for the first bytes of a request when nothing is buffered: the small block.
  std::span<char> PrepareSmall() {
    if (cap_ == 0) {
      data_ = std::make_unique_for_overwrite<char[]>(kSmallRead);
      cap_ = kSmallRead;
    }
    return {data_.get() + end_, cap_ - end_};
  }
  void Commit(std::size_t n) noexcept { end_ += n; }
  // With nothing buffered, goes back to the small block; shrinks a large, mostly empty buffer.
  void Trim() {
    if (beg_ == end_) {
      beg_ = end_ = 0;
      if (cap_ != kSmallRead) {
        data_.reset();
        cap_ = 0;
      }
    } else if (cap_ > 4 * kReadChunk && Size() <= kReadChunk) {
      auto smaller = std::make_unique_for_overwrite<char[]>(kReadChunk);
      std::memcpy(smaller.get(), data_.get() + beg_, Size());
      end_ = Size();
      beg_ = 0;
      data_ = std::move(smaller);
      cap_ = kReadChunk;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t beg_ = 0;
  std::size_t end_ = 0;
};

}  // namespace web::httpserver::internal
