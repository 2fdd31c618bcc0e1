#pragma once

// Failures that tests make happen where the system cannot be made to fail on demand. A test
// hands a plan to its server (Options::faults); a server without one, as in production, asks
// nothing. Not part of the layer's public interface.

#include <array>
#include <atomic>
#include <cstddef>

namespace web::httpserver::internal {

class FaultPlan {
 public:
  enum class Point {
    kRegister,    // an accepted socket fails to register with the reactor, as with ENOSPC
    kEarlyFlush,  // the writer of a response's early bytes throws before it writes
    kIdleWake,    // the completion of a kept connection's idle read throws
    kCount,
  };

  // The next `n` passes through `p` fail (on any I/O thread of the server).
  void Arm(Point p, int n) { armed_[static_cast<std::size_t>(p)].store(n); }

  // Whether this pass through `p` fails.
  bool Hit(Point p) noexcept {
    std::atomic<int>& left = armed_[static_cast<std::size_t>(p)];
    if (left.load(std::memory_order_relaxed) <= 0) return false;
    return left.fetch_sub(1) > 0;
  }

 private:
  std::array<std::atomic<int>, static_cast<std::size_t>(Point::kCount)> armed_{};
};

// Whether this pass through `p` fails under `plan`; never without one.
inline bool Fails(FaultPlan* plan, FaultPlan::Point p) noexcept { return plan != nullptr && plan->Hit(p); }

}  // namespace web::httpserver::internal
