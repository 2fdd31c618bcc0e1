#pragma once

// The engine's own view of a template set: the parsed and analysed trees behind the names,
// which the analysis fills in and the executor reads. Users of the engine never see them.

#include "platform/htmltemplate/internal/ast.hpp"
#include "platform/htmltemplate/set.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace web::htmltemplate::internal {

class SetReader {
 public:
  explicit SetReader(const Set& set) : set_(set) {}

  // The template of that name as parsed from its file (the nameless one included), or null.
  const Tree* Source(std::string_view name) const;
  // The analysed form of the template of that name, or null.
  const Tree* Find(std::string_view name) const;
  // An analysed copy made for a call in another context, or null. These live apart from the
  // templates of the files: no name written in a template reaches them.
  const Tree* FindDerived(std::string_view name) const;

 private:
  const Set& set_;
};

class SetWriter : public SetReader {
 public:
  explicit SetWriter(Set& set) : SetReader(set), set_(set) {}

  // Stores the analysed form of template `name` (which must exist).
  void SetAnalysed(std::string_view name, std::unique_ptr<Tree> tree);
  // Stores a derived copy; an existing one of that name is replaced.
  Tree* AddDerived(std::string name, std::unique_ptr<Tree> tree);

 private:
  Set& set_;
};

}  // namespace web::htmltemplate::internal
