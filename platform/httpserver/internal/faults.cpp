/*
 * Keeps one process-wide count of failures still due for each fault point; Arm replaces it, Hit
 * uses it up.
 */
#include "platform/httpserver/internal/faults.hpp"

#include <array>
#include <atomic>
#include <cstddef>

namespace web::httpserver::faults {

namespace {
std::array<std::atomic<int>, static_cast<std::size_t>(Point::kCount)> armed{};
}  // namespace

void Arm(Point p, int n) { armed[static_cast<std::size_t>(p)].store(n); }

bool Hit(Point p) noexcept {
  std::atomic<int>& left = armed[static_cast<std::size_t>(p)];
  if (left.load(std::memory_order_relaxed) <= 0) return false;
  // Of two threads racing for the last count, only one sees 1.
  return left.fetch_sub(1) > 0;
}

}  // namespace web::httpserver::faults
