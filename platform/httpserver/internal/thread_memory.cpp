#include "platform/httpserver/internal/thread_memory.hpp"

namespace web::httpserver::internal {

struct HeaderMemory::Kept {
  static constexpr std::size_t kMaxSlots = 64;
  static constexpr std::size_t kMaxBytes = 4096;
  struct Block {
    std::vector<Header::Slot> slots;
    std::string bytes;
  };
  std::array<Block, 4> blocks;
  std::size_t n = 0;
};

HeaderMemory::Kept& HeaderMemory::Mine() {
  thread_local Kept kept;
  return kept;
}

void HeaderMemory::Take(Header& h) noexcept {
  Kept& kept = Mine();
  if (kept.n > 0 && h.slots_.capacity() == 0 && h.bytes_.empty()) {
    Kept::Block& b = kept.blocks[--kept.n];
    h.slots_ = std::move(b.slots);
    h.bytes_ = std::move(b.bytes);
  }
}

void HeaderMemory::Give(Header& h) noexcept {
  Kept& kept = Mine();
  const std::size_t slots = h.slots_.capacity();
  if (slots >= kMinFields && slots <= Kept::kMaxSlots && h.bytes_.capacity() <= Kept::kMaxBytes &&
      kept.n < kept.blocks.size()) {
    h.slots_.clear();
    h.bytes_.clear();
    Kept::Block& b = kept.blocks[kept.n++];
    b.slots = std::move(h.slots_);
    b.bytes = std::move(h.bytes_);
  }
  std::vector<Header::Slot>().swap(h.slots_);
  std::string().swap(h.bytes_);
}

}  // namespace web::httpserver::internal
