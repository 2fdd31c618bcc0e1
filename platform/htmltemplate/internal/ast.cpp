/*
 * Turns parse trees back into template syntax and makes deep copies of them. Printing is one
 * recursive appender that switches on `type` and casts to the matching struct, so a node whose
 * `type` disagrees with its struct would be misread. Copying goes through the virtual Clone, with
 * typed variants where the parent holds a concrete pointer, and CloneTree applies it to a whole
 * template. A copy shares no nodes with its source, so either can be rewritten alone. The last
 * part decides whether a body holds nothing but white space.
 */
#include "platform/htmltemplate/internal/ast.hpp"

#include "platform/htmltemplate/internal/funcs.hpp"
#include "platform/htmltemplate/internal/utf8.hpp"

namespace web::htmltemplate::internal {
namespace {

// Copies a child held by its concrete type. The downcast relies on each Clone returning the same
// struct it was called on; a null child stays null.
template <class T>
std::unique_ptr<T> cloneAs(const std::unique_ptr<T>& p) {
  if (!p) return nullptr;
  std::unique_ptr<Node> n = p->Clone();
  return std::unique_ptr<T>(static_cast<T*>(n.release()));
}

// Declared ahead because pipelines and nodes print each other recursively.
void appendText(const Node& n, std::string& out);

// Rebuilds `$i, $x := .A | len` from two entries in `decl` and two in `cmds`. The outer braces or
// parentheses are left to the caller, since a pipeline appears inside both.
void appendPipe(const PipeNode& p, std::string& out) {
  for (std::size_t i = 0; i < p.decl.size(); ++i) {
    if (i) out += ", ";
    appendText(*p.decl[i], out);
  }
  if (!p.decl.empty()) out += p.isAssign ? " = " : " := ";
  for (std::size_t i = 0; i < p.cmds.size(); ++i) {
    if (i) out += " | ";
    appendText(*p.cmds[i], out);
  }
}

void appendText(const Node& n, std::string& out) {
  switch (n.type) {
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode&>(n).nodes) appendText(*c, out);
      return;
    case NodeType::kText: out += static_cast<const TextNode&>(n).text; return;
    case NodeType::kAction:
      out += "{{";
      appendPipe(*static_cast<const ActionNode&>(n).pipe, out);
      out += "}}";
      return;
    case NodeType::kIf:
    case NodeType::kWith:
    case NodeType::kRange: {
      const auto& b = static_cast<const BranchNode&>(n);
      out += n.type == NodeType::kIf ? "{{if " : n.type == NodeType::kWith ? "{{with " : "{{range ";
      appendPipe(*b.pipe, out);
      out += "}}";
      if (b.list) appendText(*b.list, out);
      // The else-if branches share the single `{{end}}` written below, as in `{{if .A}}x{{else if
      // .B}}y{{end}}`. Printing them as nodes of their own would add an `{{end}}` for each.
      for (const auto& e : b.elseIfs) {
        out += n.type == NodeType::kIf ? "{{else if " : "{{else with ";
        appendPipe(*e->pipe, out);
        out += "}}";
        if (e->list) appendText(*e->list, out);
      }
      // Null means there was no else; an empty list still prints `{{else}}`.
      if (b.elseList) {
        out += "{{else}}";
        appendText(*b.elseList, out);
      }
      out += "{{end}}";
      return;
    }
    case NodeType::kBreak: out += "{{break}}"; return;
    case NodeType::kContinue: out += "{{continue}}"; return;
    case NodeType::kTemplate: {
      const auto& t = static_cast<const TemplateNode&>(n);
      out += "{{template \"";
      out += t.name;
      out += '"';
      // A missing pipeline is not the same as passing dot, so `{{template "x"}}` and `{{template
      // "x" .}}` print differently.
      if (t.pipe) {
        out += ' ';
        appendPipe(*t.pipe, out);
      }
      out += "}}";
      return;
    }
    case NodeType::kPipe: appendPipe(static_cast<const PipeNode&>(n), out); return;
    case NodeType::kCommand: {
      const auto& c = static_cast<const CommandNode&>(n);
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        if (i) out += ' ';
        // The parentheses are not stored in the tree. Without them `len (index .A 1)` would print
        // as `len index .A 1`, which reads as one call with three arguments.
        if (c.args[i]->type == NodeType::kPipe) {
          out += '(';
          appendText(*c.args[i], out);
          out += ')';
        } else {
          appendText(*c.args[i], out);
        }
      }
      return;
    }
    case NodeType::kField:
      for (const auto& id : static_cast<const FieldNode&>(n).ident) {
        out += '.';
        out += id;
      }
      return;
    case NodeType::kVariable: {
      const auto& v = static_cast<const VariableNode&>(n);
      for (std::size_t i = 0; i < v.ident.size(); ++i) {
        // The first name already carries its `$`, so the dot goes only between names: {"$x", "A"}
        // prints as `$x.A`. A FieldNode puts a dot before every name instead.
        if (i) out += '.';
        out += v.ident[i];
      }
      return;
    }
    case NodeType::kChain: {
      const auto& c = static_cast<const ChainNode&>(n);
      if (c.node->type == NodeType::kPipe) {
        out += '(';
        appendText(*c.node, out);
        out += ')';
      } else {
        appendText(*c.node, out);
      }
      for (const auto& f : c.field) {
        out += '.';
        out += f;
      }
      return;
    }
    case NodeType::kDot: out += '.'; return;
    case NodeType::kNil: out += "nil"; return;
    case NodeType::kBool: out += static_cast<const BoolNode&>(n).value ? "true" : "false"; return;
    case NodeType::kNumber: out += static_cast<const NumberNode&>(n).text; return;
    case NodeType::kString: out += static_cast<const StringNode&>(n).quoted; return;
    case NodeType::kIdentifier: out += static_cast<const IdentifierNode&>(n).name; return;
  }
}

}  // namespace

std::string NodeText(const Node& n) {
  std::string out;
  appendText(n, out);
  return out;
}

std::unique_ptr<Node> ListNode::Clone() const { return CloneList(); }

// Typed twin of Clone: a unique_ptr return type cannot be covariant, so callers that need a
// ListNode use this one. Entries of `nodes` must not be null.
std::unique_ptr<ListNode> ListNode::CloneList() const {
  auto c = std::make_unique<ListNode>(line, col);
  c->nodes.reserve(nodes.size());
  for (const auto& n : nodes) c->nodes.push_back(n->Clone());
  return c;
}

// A node whose members are all plain values can use its copy constructor; nodes that own children
// through unique_ptr are copied member by member.
std::unique_ptr<Node> TextNode::Clone() const { return std::make_unique<TextNode>(*this); }

std::unique_ptr<Node> PipeNode::Clone() const { return ClonePipe(); }

std::unique_ptr<PipeNode> PipeNode::ClonePipe() const {
  auto c = std::make_unique<PipeNode>(line, col);
  c->isAssign = isAssign;
  for (const auto& d : decl) c->decl.push_back(cloneAs(d));
  for (const auto& cmd : cmds) c->cmds.push_back(cmd->CloneCommand());
  return c;
}

// `field` and `escape` are left null on purpose: `field` would otherwise point into the original's
// pipeline and dangle once that is destroyed. The copy needs Set::Analyse to set them again.
std::unique_ptr<Node> ActionNode::Clone() const {
  auto c = std::make_unique<ActionNode>(line, col);
  c->pipe = cloneAs(pipe);
  c->source = source;
  c->chain = chain;
  return c;
}

std::unique_ptr<Node> BranchNode::Clone() const {
  // One struct serves if, with and range, so the type must be handed on.
  auto c = std::make_unique<BranchNode>(type, line, col);
  c->pipe = cloneAs(pipe);
  c->list = cloneAs(list);
  c->elseIfs.reserve(elseIfs.size());
  for (const auto& e : elseIfs) c->elseIfs.push_back(cloneAs(e));
  c->elseList = cloneAs(elseList);
  c->source = source;
  return c;
}

std::unique_ptr<Node> BreakNode::Clone() const { return std::make_unique<BreakNode>(line, col); }
std::unique_ptr<Node> ContinueNode::Clone() const { return std::make_unique<ContinueNode>(line, col); }

std::unique_ptr<Node> TemplateNode::Clone() const {
  auto c = std::make_unique<TemplateNode>(line, col);
  c->name = name;
  // `derived` travels with `name`, because it says which group of templates the name belongs to.
  c->derived = derived;
  c->pipe = cloneAs(pipe);
  c->source = source;
  return c;
}

std::unique_ptr<Node> CommandNode::Clone() const { return CloneCommand(); }

std::unique_ptr<CommandNode> CommandNode::CloneCommand() const {
  auto c = std::make_unique<CommandNode>(line, col);
  c->args.reserve(args.size());
  for (const auto& a : args) c->args.push_back(a->Clone());
  return c;
}

std::unique_ptr<Node> FieldNode::Clone() const { return std::make_unique<FieldNode>(*this); }
std::unique_ptr<Node> VariableNode::Clone() const { return std::make_unique<VariableNode>(*this); }

std::unique_ptr<Node> ChainNode::Clone() const {
  auto c = std::make_unique<ChainNode>(line, col);
  // `node` must be set: unlike the children copied with cloneAs, it is dereferenced without a null
  // check. `step` is not carried over, so the copy starts at kNoStep.
  c->node = node->Clone();
  c->field = field;
  return c;
}

std::unique_ptr<Node> DotNode::Clone() const { return std::make_unique<DotNode>(line, col); }
std::unique_ptr<Node> NilNode::Clone() const { return std::make_unique<NilNode>(line, col); }
std::unique_ptr<Node> BoolNode::Clone() const { return std::make_unique<BoolNode>(*this); }
std::unique_ptr<Node> NumberNode::Clone() const { return std::make_unique<NumberNode>(*this); }
std::unique_ptr<Node> StringNode::Clone() const { return std::make_unique<StringNode>(*this); }

// The lookup reads the member `name`, not the moved-from `n`. This works because `name` is
// declared before `builtin` and so is initialised first; swapping the declarations would break it.
IdentifierNode::IdentifierNode(int ln, int cl, std::string n)
    : Node(NodeType::kIdentifier, ln, cl), name(std::move(n)), builtin(LookupBuiltin(name)) {}

std::unique_ptr<Node> IdentifierNode::Clone() const { return std::make_unique<IdentifierNode>(*this); }

// The copy keeps the same `name`, so a caller that stores it beside the original must rename it. A
// null root stays null.
std::unique_ptr<Tree> CloneTree(const Tree& t) {
  auto c = std::make_unique<Tree>();
  c->name = t.name;
  c->origin = t.origin;
  c->parseName = t.parseName;
  c->root = cloneAs(t.root);
  return c;
}

namespace {

// The code points with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c) {
  if (c <= 0xFF) return (c >= '\t' && c <= '\r') || c == ' ' || c == 0x85 || c == 0xA0;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool IsEmptyBody(const ListNode* list) {
  if (list == nullptr) return true;
  for (const auto& n : list->nodes) {
    // Any node other than text counts as content, even an action that would write nothing when
    // run.
    if (n->type != NodeType::kText) return false;
    const std::string& text = static_cast<const TextNode&>(*n).text;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = 0;
      const char32_t c = DecodeRune(text, i, len);
      if (!isUnicodeSpace(c)) return false;  // an invalid byte decodes as U+FFFD: not a space
      // Steps by whole code points: a no-break space is the two bytes C2 A0, and looking at them
      // singly would not recognise it.
      i += len;
    }
  }
  return true;
}

}  // namespace web::htmltemplate::internal
