#pragma once

// A template set: named parse trees built from template files, analysed once for escaping and
// then only read.

#include "platform/base/result.hpp"
#include "platform/htmltemplate/internal/ast.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace web::htmltemplate {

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

  // The template of that name as parsed from its file (the nameless one included), or null.
  const Tree* Source(std::string_view name) const;
  // The analysed form of the template of that name, or null.
  const Tree* Find(std::string_view name) const;
  // An analysed copy made for a call in another context, or null. These live apart from the
  // templates of the files: no name written in a template reaches them.
  const Tree* FindDerived(std::string_view name) const;
  // The names added through AddFile (and the nameless one), in ascending order.
  std::vector<std::string> Names() const;
  // For the analysis: stores the analysed form of template `name` (which must exist), or a
  // derived copy (an existing one of that name is replaced).
  void SetAnalysed(std::string_view name, std::unique_ptr<Tree> tree);
  Tree* AddDerived(std::string name, std::unique_ptr<Tree> tree);
  // The escape error stored for `name` by Analyse, or null.
  const Error* EscapeError(std::string_view name) const;
  bool Analysed() const noexcept { return analysed_; }

 private:
  struct Entry {
    std::unique_ptr<Tree> source;    // never changed by the analysis
    std::unique_ptr<Tree> analysed;  // null until analysed
    Error escapeErr;
  };
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, std::unique_ptr<Tree>, std::less<>> derived_;
  bool analysed_ = false;
};

}  // namespace web::htmltemplate
