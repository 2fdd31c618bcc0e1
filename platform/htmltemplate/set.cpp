/*
 * Keeps parsed templates by name, turns them into an escaped form that can be executed, and
 * renders one by name. AddFile puts parsed trees into entries_ and marks the set unanalysed.
 * Analyse then has each entry escaped, which fills the entry's analysed tree or its error and may
 * add copies to derived_, and finally numbers the field steps of the resulting trees. RenderTo
 * refuses to run until that has happened and executes the analysed tree, never the source. The
 * reader and writer classes are the way in for the escaping and execution code.
 */
#include "platform/htmltemplate/set.hpp"

#include "platform/htmltemplate/htmltemplate.hpp"
#include "platform/htmltemplate/internal/escape.hpp"
#include "platform/htmltemplate/internal/escapers.hpp"
#include "platform/htmltemplate/internal/exec.hpp"
#include "platform/htmltemplate/internal/parse.hpp"
#include "platform/htmltemplate/internal/set_access.hpp"

namespace web::htmltemplate::internal {

namespace {

// Numbers the field steps of a node that has `count` of them, from `next` on.
void numberSteps(std::uint32_t& step, std::size_t count, std::uint32_t& next) {
  // Written as a subtraction because next + count could wrap. It can't go below zero: next starts
  // at 0 and grows only when the count fits, so it never passes kNoStep.
  if (count > kNoStep - next) {
    step = kNoStep;  // out of numbers: this node goes without the executor's cache
    return;
  }
  // A node with three names and next at 5 takes steps 5, 6 and 7 and leaves next at 8.
  step = next;
  next += static_cast<std::uint32_t>(count);
}

// Readies a tree for the executor once its pipelines and chains are final: numbers its field
// steps, points each action that is a single field chain from dot at its field node (the
// executor's shortcut) and gives each action its chain as one function where there is one.
void prepareForExecution(Node& n, std::uint32_t& next) {
  switch (n.type) {
    case NodeType::kList:
      for (auto& c : static_cast<ListNode&>(n).nodes) prepareForExecution(*c, next);
      return;
    case NodeType::kAction: {
      auto& a = static_cast<ActionNode&>(n);
      const PipeNode& p = *a.pipe;
      // Reset first, so the shortcut is set only if this pipe qualifies: no declaration, one
      // command, one argument, and that a field node. {{.Title}} does; {{.Title | html}} has two
      // commands and does not. The pointer borrows a node the pipe owns, so the pipe must not be
      // rebuilt afterwards.
      a.field = nullptr;
      if (p.decl.empty() && p.cmds.size() == 1 && p.cmds[0]->args.size() == 1 &&
          p.cmds[0]->args[0]->type == NodeType::kField) {
        a.field = static_cast<const FieldNode*>(p.cmds[0]->args[0].get());
      }
      a.escape = ChainInOnePass(a.chain);
      prepareForExecution(*a.pipe, next);
      return;
    }
    case NodeType::kIf:
    case NodeType::kWith:
    case NodeType::kRange: {
      auto& b = static_cast<BranchNode&>(n);
      prepareForExecution(*b.pipe, next);
      prepareForExecution(*b.list, next);
      for (auto& e : b.elseIfs) {
        prepareForExecution(*e->pipe, next);
        prepareForExecution(*e->list, next);
      }
      if (b.elseList) prepareForExecution(*b.elseList, next);
      return;
    }
    case NodeType::kTemplate: {
      auto& t = static_cast<TemplateNode&>(n);
      // A call without an argument has no pipe. The called template is not entered from here,
      // since Analyse walks each tree by itself.
      if (t.pipe) prepareForExecution(*t.pipe, next);
      return;
    }
    case NodeType::kPipe:
      for (auto& c : static_cast<PipeNode&>(n).cmds) prepareForExecution(*c, next);
      return;
    case NodeType::kCommand:
      for (auto& arg : static_cast<CommandNode&>(n).args) prepareForExecution(*arg, next);
      return;
    case NodeType::kField: {
      auto& f = static_cast<FieldNode&>(n);
      numberSteps(f.step, f.ident.size(), next);
      return;
    }
    case NodeType::kVariable: {
      auto& v = static_cast<VariableNode&>(n);
      numberSteps(v.step, v.ident.size(), next);
      return;
    }
    case NodeType::kChain: {
      auto& c = static_cast<ChainNode&>(n);
      // The inner node takes its numbers before the chain's own fields; both draw on the same
      // counter, so their ranges can't overlap.
      prepareForExecution(*c.node, next);
      numberSteps(c.step, c.field.size(), next);
      return;
    }
    default: return;
  }
}

}  // namespace

const Tree* SetReader::Source(std::string_view name) const {
  auto it = set_.entries_.find(name);
  return it == set_.entries_.end() ? nullptr : it->second.source.get();
}

// Null has two meanings here: the name is unknown, or its entry holds no analysed tree.
const Tree* SetReader::Find(std::string_view name) const {
  auto it = set_.entries_.find(name);
  return it == set_.entries_.end() ? nullptr : it->second.analysed.get();
}

const Tree* SetReader::FindDerived(std::string_view name) const {
  auto it = set_.derived_.find(name);
  return it == set_.derived_.end() ? nullptr : it->second.get();
}

void SetWriter::SetAnalysed(std::string_view name, std::unique_ptr<Tree> tree) {
  auto it = set_.entries_.find(name);
  // An unknown name adds nothing: the tree is destroyed on return. Analyse relies on this, as it
  // loops over entries_ while trees are being stored.
  if (it == set_.entries_.end()) return;
  tree->name = it->first;
  it->second.analysed = std::move(tree);
}

Tree* SetWriter::AddDerived(std::string name, std::unique_ptr<Tree> tree) {
  // Taken before the move, for the caller's use. The set owns the tree, so the pointer dies when
  // the same name is added again or when Analyse clears derived_.
  Tree* t = tree.get();
  tree->name = name;
  set_.derived_[std::move(name)] = std::move(tree);
  return t;
}

}  // namespace web::htmltemplate::internal

namespace web::htmltemplate {

Set::Set() {
  // The tree has no root, which is why rendering "" reports a missing body and not an undefined
  // template.
  auto nameless = std::make_unique<internal::Tree>();
  entries_.emplace("", Entry{std::move(nameless), nullptr, Error()});
}

// Defaulted here and not in the header, where Tree is only declared: destroying a unique_ptr needs
// the complete type.
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;
Set::~Set() = default;

Error Set::AddFile(std::string_view name, std::string_view content) {
  auto [trees, parseErr] = internal::ParseFile(name, content);
  // The whole file is parsed before entries_ is touched, so a failure in its last definition can't
  // leave the earlier ones behind.
  if (parseErr) return parseErr;
  for (auto& t : trees) {
    auto it = entries_.find(t->name);
    if (it == entries_.end()) {
      // Copied out first, because t is moved from in the same call that needs the key.
      std::string key = t->name;
      entries_.emplace(std::move(key), Entry{std::move(t), nullptr, Error()});
      continue;
    }
    // An empty body does not replace an existing one (but does give a body to a template
    // that had none).
    if (internal::IsEmptyBody(t->root.get()) && it->second.source->root) continue;
    // Only the source changes. The old analysed tree and error stay in the entry until the next
    // Analyse; the flag below keeps them from being rendered.
    it->second.source = std::move(t);
  }
  // New trees have no escaper chains yet: nothing renders until the set is analysed again.
  analysed_ = false;
  return {};
}

void Set::Analyse() {
  derived_.clear();
  // Cleared in a pass of its own, so that no EscapeEntry call below meets a result of the previous
  // analysis.
  for (auto& [name, entry] : entries_) {
    entry.analysed.reset();
    entry.escapeErr = Error();
  }
  for (auto& [name, entry] : entries_) entry.escapeErr = internal::EscapeEntry(*this, name);
  // One counter runs through entries and derived trees alike, so two nodes share a step number
  // only when it is kNoStep.
  std::uint32_t nextStep = 0;
  for (auto& [name, entry] : entries_) {
    if (entry.analysed && entry.analysed->root) internal::prepareForExecution(*entry.analysed->root, nextStep);
  }
  for (auto& [name, tree] : derived_) {
    if (tree->root) internal::prepareForExecution(*tree->root, nextStep);
  }
  analysed_ = true;
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

// Null covers an unknown name as well as one without an error. The pointer refers into the entry,
// and Analyse overwrites what it points to.
const Error* Set::EscapeError(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.escapeErr) return nullptr;
  return &it->second.escapeErr;
}

Error RenderTo(const Set& set, std::string_view name, const Value& data, WriteFn write, void* ctx) {
  const internal::SetReader trees(set);
  // The checks run from the name to the analysis, so an unknown or bodiless template is reported
  // as such even in an unanalysed set. Nothing is written before Execute, so a refusal here leaves
  // the output empty.
  const internal::Tree* source = trees.Source(name);
  if (source == nullptr) return Error("template \"" + std::string(name) + "\" is not defined");
  if (!source->root) return Error("template \"" + std::string(name) + "\" has no body");
  if (!set.Analysed()) return Error("template set has not been analysed for escaping");
  if (const Error* escapeErr = set.EscapeError(name)) return *escapeErr;
  const internal::Tree* tree = trees.Find(name);
  if (tree == nullptr) return Error("template \"" + std::string(name) + "\" has not been analysed");
  return internal::Execute(set, *tree, data, write, ctx);
}

}  // namespace web::htmltemplate
