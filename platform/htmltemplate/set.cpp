#include "platform/htmltemplate/set.hpp"

#include "platform/htmltemplate/escape.hpp"
#include "platform/htmltemplate/exec.hpp"
#include "platform/htmltemplate/htmltemplate.hpp"
#include "platform/htmltemplate/parse.hpp"

namespace web::htmltemplate {

Set::Set() {
  auto nameless = std::make_unique<Tree>();
  entries_.emplace("", Entry{std::move(nameless), Error(), false});
}

Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;
Set::~Set() = default;

Error Set::AddFile(std::string_view name, std::string_view content) {
  auto [trees, parseErr] = ParseFile(name, content);
  if (parseErr) return parseErr;
  for (auto& t : trees) {
    auto it = entries_.find(t->name);
    if (it == entries_.end()) {
      std::string key = t->name;
      entries_.emplace(std::move(key), Entry{std::move(t), Error(), false});
      continue;
    }
    // An empty body does not replace an existing one (but does give a body to a template
    // that had none).
    if (IsEmptyBody(t->root.get()) && it->second.tree->root) continue;
    it->second.tree = std::move(t);
  }
  // New trees have no escaper chains yet: nothing renders until the set is analysed again.
  analysed_ = false;
  return {};
}

void Set::Analyse() {
  for (const std::string& name : Names()) {
    Error escapeErr = EscapeEntry(*this, name);
    entries_.find(name)->second.escapeErr = std::move(escapeErr);
  }
  analysed_ = true;
}

Tree* Set::Find(std::string_view name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.tree.get();
}

const Tree* Set::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.tree.get();
}

const Tree* Set::FindEntry(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() || it->second.derived ? nullptr : it->second.tree.get();
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) {
    if (!entry.derived) names.push_back(name);
  }
  return names;
}

Tree* Set::AddDerived(std::string name, std::unique_ptr<Tree> tree) {
  Tree* t = tree.get();
  tree->name = name;
  auto& entry = entries_[std::move(name)];
  entry.tree = std::move(tree);
  entry.derived = true;
  return t;
}

const Error* Set::EscapeError(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.escapeErr) return nullptr;
  return &it->second.escapeErr;
}

Error RenderTo(const Set& set, std::string_view name, const Value& data, WriteFn write, void* ctx) {
  const Tree* tree = set.FindEntry(name);
  if (tree == nullptr) return Error("template \"" + std::string(name) + "\" is not defined");
  if (!tree->root) return Error("template \"" + std::string(name) + "\" has no body");
  if (!set.Analysed()) return Error("template set has not been analysed for escaping");
  if (const Error* escapeErr = set.EscapeError(name)) return *escapeErr;
  return Execute(set, *tree, data, write, ctx);
}

}  // namespace web::htmltemplate
