#include "platform/httpserver/httpserver.hpp"

#include "platform/httpserver/head.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace web::httpserver {

void Header::Add(std::string_view name, std::string_view value) {
  // A response's handler sets a few fields: room for them at the first.
  if (fields_.capacity() == 0) fields_.reserve(8);
  Field& f = fields_.emplace_back();
  f.name.assign(name);
  f.value.assign(value);
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [name](const Field& f) { return EqualsIgnoreCase(f.name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->value = std::string(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [name](const Field& f) { return EqualsIgnoreCase(f.name, name); }),
                fields_.end());
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [name](const Field& f) { return EqualsIgnoreCase(f.name, name); }),
                fields_.end());
}

const std::string* Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) return &f.value;
  }
  return nullptr;
}

namespace {

struct KeptFieldVectors {
  static constexpr std::size_t kMinCapacity = 8;  // what Header::Add reserves at first
  static constexpr std::size_t kMaxCapacity = 64;
  std::array<std::vector<Field>, 4> vectors;
  std::size_t n = 0;
};

KeptFieldVectors& Kept() {
  thread_local KeptFieldVectors kept;
  return kept;
}

}  // namespace

void HeaderMemory::Take(Header& h) noexcept {
  KeptFieldVectors& kept = Kept();
  if (kept.n > 0 && h.fields_.capacity() == 0) h.fields_ = std::move(kept.vectors[--kept.n]);
}

void HeaderMemory::Give(Header& h) noexcept {
  KeptFieldVectors& kept = Kept();
  const std::size_t cap = h.fields_.capacity();
  if (cap >= KeptFieldVectors::kMinCapacity && cap <= KeptFieldVectors::kMaxCapacity &&
      kept.n < kept.vectors.size()) {
    h.fields_.clear();
    kept.vectors[kept.n++] = std::move(h.fields_);
  }
  std::vector<Field>().swap(h.fields_);
}

void WriteError(ResponseWriter& wr, int status, std::string_view message) {
  Header& h = wr.Headers();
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
