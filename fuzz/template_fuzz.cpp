// The template lexer, parser, escape analysis and executor over arbitrary template files.
// Up to three files are separated by the bytes FF FF. Property: every file is taken or
// refused with an error value naming it; every template of the set then renders to escaped
// output or stops with an error value; a template whose analysis failed writes nothing.

#include "fuzz/check.hpp"
#include "platform/htmltemplate/htmltemplate.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace web::htmltemplate;


// Takes up to 1 MiB, then refuses, which stops the render.
struct CappedWriter {
  std::string out;
  bool Write(std::string_view s) {
    if (out.size() + s.size() > (1u << 20)) return false;
    out.append(s);
    return true;
  }
};

const Value& theData() {
  static const std::vector<Value> items{Value::Text("<a>"), Value::Int(-7), Value::Bool(true),
                                        Value::Float(2.5), Value()};
  static const Value data = Value::OwnedMap(Map{
      {"title", Value::Text("\"'<b>&`${x}</script>")},
      {"n", Value::Int(3)},
      {"b", Value::Bool(false)},
      {"f", Value::Float(-0.0)},
      {"list", Value::List(items)},
      {"html", Value::Trusted(Kind::kHTML, "<i>ok</i>")},
      {"url", Value::Trusted(Kind::kURL, "javascript:x()")},
      {"when", Value::TimeOf(web::Time{std::chrono::sys_seconds{std::chrono::seconds{1709802300}},
                                       std::chrono::seconds{3600}})},
      // The ends of the years a database holds, for the methods on times.
      {"first", Value::TimeOf(web::Time{})},
      {"last", Value::TimeOf(web::FromCivil(9999, 12, 31, 23, 59, 59, 999'999'000, std::chrono::hours{-14}),
                             "LMT")},
      {"m", Value::OwnedMap(Map{{"k", Value::Text("v")}, {"list", Value::List(items)}})},
  });
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  Set set;
  const char* const names[] = {"a.html", "b.html", "c.html"};
  for (const char* name : names) {
    const std::size_t sep = input.find("\xFF\xFF");
    const std::string_view file = input.substr(0, sep);
    if (web::Error err = set.AddFile(name, file)) {
      FUZZ_CHECK(err.Text().starts_with("template: "));
    }
    if (sep == std::string_view::npos) break;
    input.remove_prefix(sep + 2);
  }
  set.Analyse();
  for (const std::string& name : set.Names()) {
    CappedWriter w;
    const web::Error err = Render(set, name, theData(), w);
    if (set.EscapeError(name) != nullptr && *set.EscapeError(name)) {
      FUZZ_CHECK(static_cast<bool>(err) && w.out.empty());
    }
    if (err) FUZZ_CHECK(!err.Text().empty());
  }
  return 0;
}
