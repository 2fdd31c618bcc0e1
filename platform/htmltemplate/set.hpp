#pragma once

// A template set: named parse trees built from template files, analysed once for escaping and
// then only read.

#include "platform/base/result.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace web::htmltemplate {

namespace internal {
struct Tree;
class SetReader;
class SetWriter;
}  // namespace internal

class Set {
 public:
  // An empty set holding only its own nameless template, which has no body.
  Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;
  ~Set();

  // Parses one file's content as the template named `name` (the file's base name) plus its
  // definitions, and joins them into the set: a new name is added, a known name is replaced
  // unless the new body is empty. On error the set is unchanged and the error text names the
  // file and line, e.g. `template: dup.html:1: template "a" is defined twice in this file`.
  Error AddFile(std::string_view name, std::string_view content);

  // Analyses every template as an entry, storing the analysed form or the escape error per
  // name. Call after the last AddFile; afterwards the set is read-only and may be rendered from
  // many threads at once. A later AddFile makes the set unanalysed again, and analysing again
  // starts over from the parsed text.
  void Analyse();

  // The names added through AddFile (and the nameless one), in ascending order.
  std::vector<std::string> Names() const;
  // The escape error stored for `name` by Analyse, or null.
  const Error* EscapeError(std::string_view name) const;
  bool Analysed() const noexcept { return analysed_; }

 private:
  // The analysis and the executor reach the trees through these (internal/set_access.hpp).
  friend class internal::SetReader;
  friend class internal::SetWriter;

  struct Entry {
    std::unique_ptr<internal::Tree> source;    // never changed by the analysis
    std::unique_ptr<internal::Tree> analysed;  // null until analysed
    Error escapeErr;
  };
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, std::unique_ptr<internal::Tree>, std::less<>> derived_;
  bool analysed_ = false;
};

}  // namespace web::htmltemplate
