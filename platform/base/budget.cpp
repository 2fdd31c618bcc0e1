/*
 * Takes bytes for a lease, checking its own limit before the shared budget; held_ grows only after
 * both agree, so the destructor returns exactly what was taken.
 */
#include "platform/base/budget.hpp"
#include "platform/base/memory.hpp"

#include <string>

namespace web {

bool ByteBudget::TryTake(std::size_t n) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the wrap-around that used + n could suffer for a huge n.
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

ByteLease::~ByteLease() {
  budget_.Give(held_);
  if (held_ >= kLargeFree) NoteLargeFree();
}

Error ByteLease::Take(std::size_t n) {
  if (n > limit_ - held_) {
    return Error(std::string(what_) + " take more than " + std::to_string(limit_) + " bytes");
  }
  if (!budget_.TryTake(n)) {
    return Error(std::string(budget_.what_) + " would take more than " +
                 std::to_string(budget_.limit_) + " bytes");
  }
  held_ += n;
  return {};
}

}  // namespace web
