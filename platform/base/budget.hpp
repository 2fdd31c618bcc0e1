#pragma once

// Bytes held on behalf of work in progress, counted against the limit of each holder and of
// all holders together, so that one pathological piece of work, or a few at once, fail
// instead of taking the process's memory.

#include "platform/base/result.hpp"

#include <atomic>
#include <cstddef>
#include <string_view>

namespace web {

// What all leases on it hold together, up to `limit`. Thread-safe. `what` names the bytes in
// the error of a lease it refuses: "<what> would take more than <limit> bytes"; it must
// outlive the budget.
class ByteBudget {
 public:
  ByteBudget(std::size_t limit, std::string_view what) : limit_(limit), what_(what) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::size_t InUse() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::size_t Limit() const noexcept { return limit_; }

 private:
  friend class ByteLease;
  bool TryTake(std::size_t n) noexcept;
  void Give(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }

  const std::size_t limit_;
  const std::string_view what_;
  std::atomic<std::size_t> used_{0};
};

// One holder's share of a budget, at most `limit` bytes; everything it took goes back when it
// ends, which must be after what it counted has been freed. Used by one thread at a time. `what` names the bytes in the error of a refusal past
// that limit: "<what> take more than <limit> bytes"; it must outlive the lease.
class ByteLease {
 public:
  ByteLease(ByteBudget& budget, std::size_t limit, std::string_view what)
      : budget_(budget), limit_(limit), what_(what) {}
  // Gives back what it took; a lease that held kLargeFree bytes or more also notes a large free
  // (memory.hpp), as whatever its bytes stood for has gone by then.
  ~ByteLease();
  ByteLease(const ByteLease&) = delete;
  ByteLease& operator=(const ByteLease&) = delete;

  // Counts `n` more bytes as held. Fails, counting nothing, when that would pass this lease's
  // limit or the budget's.
  Error Take(std::size_t n);

  std::size_t Held() const noexcept { return held_; }

 private:
  ByteBudget& budget_;
  const std::size_t limit_;
  const std::string_view what_;
  std::size_t held_ = 0;
};

}  // namespace web
