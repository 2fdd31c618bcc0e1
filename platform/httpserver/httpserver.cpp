/*
 * Stores header fields as one run of bytes plus a slot per field, and builds the error response on
 * top of that map. A slot records only where a name starts and how long it is; a value ends where
 * the next slot begins. So the bytes must stay gapless and in slot order, and each edit that
 * changes a length shifts the offsets behind it. Lookups scan the slots in order, ignoring case.
 * Raising the open-file limit stands apart from the map.
 */
#include "platform/httpserver/httpserver.hpp"

#include "platform/httpserver/internal/ascii.hpp"
#include "platform/httpserver/internal/thread_memory.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace web::httpserver {

using internal::EqualsIgnoreCase;
using internal::HeaderMemory;

void Header::Add(std::string_view name, std::string_view value) {
  // A response's handler sets a few fields: room for them at the first.
  if (slots_.capacity() == 0) slots_.reserve(HeaderMemory::kMinFields);
  if (bytes_.capacity() < 128) bytes_.reserve(128);
  // The slot goes first, while the block's size is still the offset where the name will start.
  slots_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size())});
  bytes_.append(name);
  bytes_.append(value);
}

// With a:1 and bc:23 the slots are {0,1} and {2,2}; erasing field 0 drops two bytes and moves the
// other slot to {0,2}.
void Header::Erase(std::size_t i) {
  const Field f = At(i);
  const std::size_t at = slots_[i].at;
  const std::size_t len = f.name.size() + f.value.size();
  bytes_.erase(at, len);
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
  for (std::size_t j = i; j < slots_.size(); ++j) slots_[j].at -= static_cast<std::uint32_t>(len);
}

void Header::Set(std::string_view name, std::string_view value) {
  std::size_t first = 0;
  while (first < slots_.size() && !EqualsIgnoreCase(At(first).name, name)) ++first;
  if (first == slots_.size()) {
    Add(name, value);
    return;
  }
  // Going backwards keeps the indices still to visit valid, and `first` never moves because only
  // later fields are erased.
  for (std::size_t i = slots_.size(); i-- > first + 1;) {
    if (EqualsIgnoreCase(At(i).name, name)) Erase(i);
  }
  const Field f = At(first);
  const std::size_t at = slots_[first].at + f.name.size();
  const std::size_t old = f.value.size();
  bytes_.replace(at, old, value);
  for (std::size_t j = first + 1; j < slots_.size(); ++j) {
    // Adding before subtracting keeps a shorter value from wrapping below zero: `old` bytes lie
    // ahead of this offset.
    slots_[j].at = static_cast<std::uint32_t>(slots_[j].at + value.size() - old);
  }
}

void Header::Del(std::string_view name) {
  for (std::size_t i = slots_.size(); i-- > 0;) {
    if (EqualsIgnoreCase(At(i).name, name)) Erase(i);
  }
}

std::optional<std::string_view> Header::Get(std::string_view name) const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Field f = At(i);
    if (EqualsIgnoreCase(f.name, name)) return f.value;
  }
  return std::nullopt;
}

void WriteError(ResponseWriter& wr, int status, std::string_view message) {
  Header& h = wr.Headers();
  // A length set for the intended body would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  wr.WriteHeader(status);
  if (wr.Write(message)) (void)wr.Write("\n");
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace web::httpserver
