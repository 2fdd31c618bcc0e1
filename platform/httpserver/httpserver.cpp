#include "platform/httpserver/httpserver.hpp"

#include "platform/httpserver/head.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string>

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
