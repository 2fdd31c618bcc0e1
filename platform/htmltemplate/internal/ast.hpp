#pragma once

// Parse trees of templates. The parser builds them, the escape analysis annotates them (escaper
// chains on actions, rewritten text, redirected template calls) and the executor runs them.
// Nodes are plain structs with public fields; `type` tells which struct a Node is.

#include "platform/htmltemplate/value.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace web::htmltemplate::internal {

// Appends the escaped text of `in` to `out`.
using EscapeFn = void (*)(const Value& in, std::string& out);

enum class NodeType : std::uint8_t {
  // Statements.
  kList, kText, kAction, kIf, kWith, kRange, kBreak, kContinue, kTemplate,
  // Parts of pipelines.
  kPipe, kCommand, kField, kVariable, kChain, kDot, kNil, kBool, kNumber, kString, kIdentifier,
};

struct Node {
  Node(NodeType t, int ln, int cl) : type(t), line(ln), col(cl) {}
  virtual ~Node() = default;
  virtual std::unique_ptr<Node> Clone() const = 0;

  NodeType type;
  int line;  // 1-based line in the source file
  int col;   // byte column in that line, 0-based
};

// The text of a node in template syntax (for messages), e.g. `.A.B`, `index . 1`, `{{if .X}}`.
std::string NodeText(const Node& n);

struct ListNode final : Node {
  ListNode(int ln, int cl) : Node(NodeType::kList, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  std::unique_ptr<ListNode> CloneList() const;
  std::vector<std::unique_ptr<Node>> nodes;
};

struct TextNode final : Node {
  TextNode(int ln, int cl, std::string t) : Node(NodeType::kText, ln, cl), text(std::move(t)) {}
  std::unique_ptr<Node> Clone() const override;
  std::string text;  // the analysis may rewrite it
};

struct CommandNode;
struct FieldNode;
struct VariableNode;

// A pipeline: optional declaration or assignment, then commands separated by `|`.
struct PipeNode final : Node {
  PipeNode(int ln, int cl) : Node(NodeType::kPipe, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  std::unique_ptr<PipeNode> ClonePipe() const;
  bool isAssign = false;                             // `=` rather than `:=`
  std::vector<std::unique_ptr<VariableNode>> decl;   // declared/assigned variables (0, 1, 2)
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

// `{{pipeline}}`. Writes the pipeline's value unless it declares or assigns (decl non-empty).
// chain empty: the print form is written unescaped; chain [f]: f(value, out); chain [f, g, ...]:
// f gets the value, each later function the previous one's output as plain text.
struct ActionNode final : Node {
  ActionNode(int ln, int cl) : Node(NodeType::kAction, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  std::unique_ptr<PipeNode> pipe;
  std::string source;  // the action as written, e.g. "{{.X}}"
  std::vector<EscapeFn> chain;
  // For an action that is one field chain from dot (`{{.A.B}}`): that field node. Set by
  // Set::Analyse once the pipelines are final; copies start without it.
  const FieldNode* field = nullptr;
  // One function doing what the whole chain does, when there is one (a chain of one, or a
  // sequence the escapers can do in one pass); set by Set::Analyse like `field`.
  EscapeFn escape = nullptr;
};

// `{{if}}`, `{{with}}` and `{{range}}` (type says which). `elseList` may be null. The
// `{{else if ...}}` branches of an if (`{{else with ...}}` of a with) are `elseIfs`, in order:
// nodes of the same type with a pipe and a list only. When `pipe` is false they are tried in
// turn, and `elseList` runs when none is true; a chain of them is one structure, not a nesting.
struct BranchNode final : Node {
  BranchNode(NodeType t, int ln, int cl) : Node(t, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::vector<std::unique_ptr<BranchNode>> elseIfs;
  std::unique_ptr<ListNode> elseList;
  std::string source;  // the header as written, e.g. "{{if .X}}"
};

struct BreakNode final : Node {
  BreakNode(int ln, int cl) : Node(NodeType::kBreak, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
};

struct ContinueNode final : Node {
  ContinueNode(int ln, int cl) : Node(NodeType::kContinue, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
};

// `{{template "name" pipeline}}` (also what a `{{block}}` leaves behind). The executor looks
// `name` up in the set when the call runs; the analysis may point it at a derived copy, which
// lives apart from the templates named in files (`derived`).
struct TemplateNode final : Node {
  TemplateNode(int ln, int cl) : Node(NodeType::kTemplate, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  std::string name;
  bool derived = false;
  std::unique_ptr<PipeNode> pipe;  // null: called with dot absent
  std::string source;
};

// One command of a pipeline: the operands. When args[0] is an IdentifierNode it is a call of
// that builtin with the other operands as arguments.
struct CommandNode final : Node {
  CommandNode(int ln, int cl) : Node(NodeType::kCommand, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  std::unique_ptr<CommandNode> CloneCommand() const;
  std::vector<std::unique_ptr<Node>> args;
};

// Field steps (the names in `.A.B`, `$x.A`, `(p).A`) are numbered across an analysed set so
// that the executor can remember per step where it found the field: the node's names i get
// the numbers step + i. Nodes that were not numbered hold kNoStep.
inline constexpr std::uint32_t kNoStep = UINT32_MAX;

// `.A.B`: field or key steps from dot.
struct FieldNode final : Node {
  FieldNode(int ln, int cl) : Node(NodeType::kField, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  std::vector<std::string> ident;  // {"A", "B"}
  std::uint32_t step = kNoStep;
};

// `$x.A`: ident[0] is the variable's name with its `$`, the rest are field steps.
struct VariableNode final : Node {
  VariableNode(int ln, int cl) : Node(NodeType::kVariable, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  std::vector<std::string> ident;
  std::uint32_t step = kNoStep;
};

// `(pipeline).A.B`: field steps after a parenthesised pipeline.
struct ChainNode final : Node {
  ChainNode(int ln, int cl) : Node(NodeType::kChain, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  std::unique_ptr<Node> node;
  std::vector<std::string> field;
  std::uint32_t step = kNoStep;
};

struct DotNode final : Node {
  DotNode(int ln, int cl) : Node(NodeType::kDot, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
};

struct NilNode final : Node {
  NilNode(int ln, int cl) : Node(NodeType::kNil, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
};

struct BoolNode final : Node {
  BoolNode(int ln, int cl, bool v) : Node(NodeType::kBool, ln, cl), value(v) {}
  std::unique_ptr<Node> Clone() const override;
  bool value;
};

// A numeric or character constant. Exactly one of isInt / isFloat is set, unless the text is an
// integer too large for int64 (both false: executing it is an error).
struct NumberNode final : Node {
  NumberNode(int ln, int cl) : Node(NodeType::kNumber, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  bool isInt = false;
  bool isFloat = false;
  std::int64_t intValue = 0;
  double floatValue = 0;
  std::string text;  // as written
};

struct StringNode final : Node {
  StringNode(int ln, int cl) : Node(NodeType::kString, ln, cl) {}
  std::unique_ptr<Node> Clone() const override;
  std::string quoted;  // as written, with quotes
  std::string text;    // the value
};

// A builtin function name (`print`, `html`, ...). Making one with a name that is not a builtin
// gives a node the executor rejects.
struct IdentifierNode final : Node {
  IdentifierNode(int ln, int cl, std::string n);
  std::unique_ptr<Node> Clone() const override;
  std::string name;
  int builtin = -1;  // index into the builtin table (funcs.hpp), -1 when unknown
};

// One named template: its name, the file it came from (for messages) and its body. A null root
// means "no body" (only the set's own nameless template).
struct Tree {
  std::string name;       // what the set finds it by; a derived copy gets its own
  std::string origin;     // the name it was defined as; copies keep it; execution errors show it
  std::string parseName;  // base name of the file it was parsed from
  std::unique_ptr<ListNode> root;
};

// A deep copy of `t` (chains, texts and call names included).
std::unique_ptr<Tree> CloneTree(const Tree& t);

// True when `list` holds only white-space text and nothing else (comments leave nothing); white
// space is every code point with the Unicode White_Space property.
bool IsEmptyBody(const ListNode* list);

}  // namespace web::htmltemplate::internal
