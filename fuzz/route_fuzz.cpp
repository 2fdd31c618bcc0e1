// Route matching: arbitrary templates must be taken or refused with an error value, and
// arbitrary decoded paths matched against them; against the site's own table the match is
// compared with a plain reading of its two rows: "/" and "/{digits}/{one element}".

#include "fuzz/check.hpp"
#include "platform/router/router.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using web::router::Router;
using web::router::Vars;


web::Task<> nothing(web::httpserver::ResponseWriter&, const web::httpserver::Request&) {
  co_return;
}

struct SiteTable {
  Router router;
  const Router::Page* home = nullptr;
  const Router::Page* article = nullptr;
  SiteTable() {
    FUZZ_CHECK(!router.Handle("/", nothing));
    FUZZ_CHECK(!router.Handle("/{id:[0-9]+}/{slug}", nothing));
    Vars v;
    home = router.Find("/", v);
    article = router.Find("/1/x", v);
    FUZZ_CHECK(home != nullptr && article != nullptr && home != article);
  }
};

void checkSiteTable(std::string_view path) {
  static const SiteTable site;
  Vars vars;
  const Router::Page* page = site.router.Find(path, vars);
  if (path == "/") {
    FUZZ_CHECK(page == site.home && vars.empty());
    return;
  }
  // "/" digits "/" one or more bytes other than '/'.
  const std::string_view p = path.substr(path.starts_with('/') ? 1 : path.size());
  const std::size_t slash = p.find('/');
  bool want = path.starts_with('/') && slash != std::string_view::npos && slash > 0;
  std::string_view id, slug;
  if (want) {
    id = p.substr(0, slash);
    slug = p.substr(slash + 1);
    want = id.find_first_not_of("0123456789") == std::string_view::npos && !slug.empty() &&
           slug.find('/') == std::string_view::npos;
  }
  if (!want) {
    FUZZ_CHECK(page == nullptr && vars.empty());
    return;
  }
  FUZZ_CHECK(page == site.article && vars.size() == 2);
  FUZZ_CHECK(vars[0].first == "id" && vars[0].second == id);
  FUZZ_CHECK(vars[1].first == "slug" && vars[1].second == slug);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  const std::string tpl = in.ConsumeRandomLengthString(256);
  const std::string path = in.ConsumeRemainingBytesAsString();
  checkSiteTable(path);

  Router r;
  if (web::Error err = r.Handle(tpl, nothing)) {
    FUZZ_CHECK(!err.Text().empty());
    Vars vars;
    FUZZ_CHECK(r.Find(path, vars) == nullptr && vars.empty());
    return 0;
  }
  Vars vars;
  if (r.Find(path, vars) == nullptr) {
    FUZZ_CHECK(vars.empty());
    return 0;
  }
  // Each variable's bytes are taken from the path.
  for (const auto& [name, value] : vars) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(path.find(value) != std::string::npos);
  }
  return 0;
}
