/*
 * Builds syntax trees from the lexer's tokens by recursive descent, checking on the way that
 * variables are declared, functions exist and {{break}} sits in a loop. Run reads the top level;
 * each action goes to the method for its keyword or to Pipeline, which splits it into commands,
 * operands and terms and is entered again for parentheses. The methods share one token position
 * and one error string. The first error sticks and ends the parse, so callers test Ok() before
 * they use a result. Finished definitions gather in trees_, where equal names are merged.
 */
#include "platform/htmltemplate/internal/parse.hpp"

#include "platform/base/ascii.hpp"
#include "platform/htmltemplate/internal/funcs.hpp"
#include "platform/htmltemplate/internal/lex.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace web::htmltemplate::internal {
namespace {

// Parses a number token. Returns false when the text is not a valid number.
bool parseNumber(std::string_view text, NumberNode& n) {
  // Besides false there are three outcomes: isInt set, isFloat set, or neither, which marks a
  // well-formed integer that does not fit std::int64_t. The sign comes off first, so that the base
  // prefix is looked for on the bare digits.
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  // `0x1F` gives base 16 and body `1F`. A leading 0 without a letter keeps base 10 for now,
  // because `0.5` is a float; octal is chosen further down, once a float is ruled out.
  if (s.size() >= 2 && s[0] == '0') {
    const char b = s[1];
    if (b == 'x' || b == 'X') base = 16, prefixed = true;
    else if (b == 'o' || b == 'O') base = 8, prefixed = true;
    else if (b == 'b' || b == 'B') base = 2, prefixed = true;
  }
  std::string_view body = prefixed ? s.substr(2) : s;
  // Underscores only between digits (or right after a base prefix).
  std::string clean;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      // Hex digits are accepted as neighbours whatever the base, since a digit foreign to the base
      // is caught later. `0x_1F` passes because the prefix precedes the underscore; `_1`, `1_` and
      // `1__2` fail.
      const bool prevOk = i > 0 ? std::isxdigit(static_cast<unsigned char>(body[i - 1])) != 0 : prefixed;
      const bool nextOk = i + 1 < body.size() && std::isxdigit(static_cast<unsigned char>(body[i + 1]));
      if (!prevOk || !nextOk) return false;
      continue;
    }
    clean.push_back(c);
  }
  // Catches a bare prefix such as `0x`.
  if (clean.empty()) return false;
  // Only base 10 can be a float, since `e` is an ordinary digit in `0x1e`.
  const bool isFloat = base == 10 && clean.find_first_of(".eE") != std::string::npos;
  if (isFloat) {
    if (base != 10) return false;
    // Digits, at most one '.', an optional exponent with digits.
    std::size_t i = 0, digits = 0;
    while (i < clean.size() && IsDigit(clean[i])) ++i, ++digits;
    if (i < clean.size() && clean[i] == '.') {
      ++i;
      while (i < clean.size() && IsDigit(clean[i])) ++i, ++digits;
    }
    // `.5` and `5.` each have a digit and pass; a lone `.` does not.
    if (digits == 0) return false;
    if (i < clean.size() && (clean[i] == 'e' || clean[i] == 'E')) {
      ++i;
      if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
      std::size_t expDigits = 0;
      while (i < clean.size() && IsDigit(clean[i])) ++i, ++expDigits;
      if (expDigits == 0) return false;
    }
    // strtod would stop quietly at the first character it cannot use, so leftovers such as the
    // second point in `1.2.3` are refused here.
    if (i != clean.size()) return false;
    char* end = nullptr;
    const double d = std::strtod(clean.c_str(), &end);
    // A float that overflows, such as `1e999`, is malformed, while an integer that is too large is
    // let through below.
    if (std::isinf(d)) return false;
    n.isFloat = true;
    n.floatValue = neg ? -d : d;
    return true;
  }
  // A leading 0 without prefix means octal.
  std::string_view digits = clean;
  // `017` becomes base 8 with digits `17`, value 15, and `08` fails because 8 is no octal digit. A
  // plain `0` is left alone by the size test.
  if (!prefixed && digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // from_chars stops at the first character foreign to the base, so a pointer short of the end
  // means bad text, as in `12a`.
  if (ptr != digits.data() + digits.size() && ec != std::errc::result_out_of_range) return false;
  if (ec == std::errc::result_out_of_range) {
    // Valid digits, but too large: an error when the constant is executed.
    for (char c : digits) {
      int v = IsDigit(c) ? c - '0' : (ToLower(c) - 'a' + 10);
      if (v < 0 || v >= base) return false;
    }
    return true;
  }
  if (neg) {
    // The negative range reaches one further than the positive one: a magnitude of
    // 9223372036854775808 is INT64_MIN, which is named because that magnitude has no positive
    // std::int64_t to negate. Anything larger leaves isInt unset and still returns true.
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return true;
    n.intValue = mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  } else {
    if (mag > static_cast<std::uint64_t>(INT64_MAX)) return true;
    n.intValue = static_cast<std::int64_t>(mag);
  }
  n.isInt = true;
  return true;
}

struct ParseError {};

// Holds the state of one parse and serves a single Run, which moves the trees or the error out.
// References to tokens stay valid across Next() because toks_ does not change after construction.
// The file name and the source behind the token texts must outlive the run.
class Parser {
 public:
  Parser(std::string_view fileName, std::vector<Token> toks) : fileName_(fileName), toks_(std::move(toks)) {}

  Result<std::vector<std::unique_ptr<Tree>>> Run() {
    using Out = Result<std::vector<std::unique_ptr<Tree>>>;
    auto main = std::make_unique<Tree>();
    main->name = std::string(fileName_);
    main->origin = main->name;
    main->parseName = std::string(fileName_);
    main->root = std::make_unique<ListNode>(1, 0);
    // Variables declared directly at the top level stay in scope to the end of the file, except
    // inside definitions, which get a list of their own.
    vars_ = {"$"};
    while (Ok() && Peek().type != Tok::kEOF) {
      if (Peek().type == Tok::kLeftDelim) {
        // Looks past the delimiter for `define`, which is accepted only here. Anything else
        // rewinds to the delimiter, so that TextOrAction reads the action from its start.
        const std::size_t save = pos_;
        Next();
        if (NextNonSpace().type == Tok::kDefine) {
          ParseDefinition();
          continue;
        }
        pos_ = save;
      }
      int endType = 0;
      std::unique_ptr<Node> n = TextOrAction(endType);
      if (!Ok()) break;
      // Nothing is open at the top level that an {{end}} or {{else}} could close.
      if (endType != 0) {
        Fail(endType == 1 ? "unexpected {{end}}" : "unexpected {{else}}");
        break;
      }
      main->root->nodes.push_back(std::move(n));
    }
    // The file's own template joins last, so a define of the same name may supply its body.
    if (Ok()) Add(std::move(main), Peek().line);
    // Trees finished before the error are not handed out.
    if (!Ok()) return Out{.err = Error(std::move(err_))};
    return Out{std::move(trees_)};
  }

 private:
  bool Ok() const { return err_.empty(); }

  // The token stream ends with kEOF or kError, which repeats when read past.
  const Token& Peek() const { return toks_[std::min(pos_, toks_.size() - 1)]; }
  // Reads one token and remembers it in last_, which gives Fail its line and SourceFrom its end. A
  // kError token records its message as soon as it is read. Stepping pos_ back does not restore
  // last_.
  const Token& Next() {
    const Token& t = Peek();
    ++pos_;
    last_ = &t;
    if (t.type == Tok::kError) LexFail(t);
    return t;
  }
  const Token& NextNonSpace() {
    const Token* t = &Next();
    while (t->type == Tok::kSpace) t = &Next();
    return *t;
  }
  // Looks ahead without moving pos_ or last_, so a Fail after it still reports the line of the
  // token read before.
  const Token& PeekNonSpace() {
    std::size_t p = std::min(pos_, toks_.size() - 1);
    while (toks_[p].type == Tok::kSpace && p + 1 < toks_.size()) ++p;
    return toks_[p];
  }
  void SkipSpace() {
    while (Peek().type == Tok::kSpace) Next();
  }

  // Uses the line of the token itself. As in the other fail methods, an error already recorded is
  // kept and the new one dropped.
  void LexFail(const Token& t) {
    if (Ok()) err_ = "template: " + std::string(fileName_) + ":" + std::to_string(t.line) + ": " + t.value;
  }
  void Fail(const std::string& msg) {
    if (!Ok()) return;
    const int line = last_ ? last_->line : 1;
    err_ = "template: " + std::string(fileName_) + ":" + std::to_string(line) + ": " + msg;
  }
  // For a fault noticed after its place has been passed: a duplicate definition shows up at its
  // {{end}} but is reported at its opening line.
  void FailAt(int line, const std::string& msg) {
    if (Ok()) err_ = "template: " + std::string(fileName_) + ":" + std::to_string(line) + ": " + msg;
  }
  void Unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::kError) return LexFail(t);
    Fail("unexpected " + TokenText(t) + " in " + std::string(context));
  }
  // The token is consumed even when it does not match. Callers need not step back, because the
  // mismatch has set the error and the parse is over.
  bool Expect(Tok type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != type) {
      Unexpected(t, context);
      return false;
    }
    return true;
  }

  // Joins a finished tree into the file's trees: of two definitions of one name the non-empty
  // one is kept; two non-empty ones are an error.
  void Add(std::unique_ptr<Tree> t, int line) {
    // The first definition keeps its place in trees_: an empty one takes the body of a later one,
    // and a later empty one is dropped. `{{define "a"}}{{end}}{{define "a"}}x{{end}}` leaves one
    // tree with the body `x`.
    for (auto& existing : trees_) {
      if (existing->name != t->name) continue;
      if (IsEmptyBody(existing->root.get())) {
        existing->root = std::move(t->root);
      } else if (!IsEmptyBody(t->root.get())) {
        FailAt(line, "template \"" + t->name + "\" is defined twice in this file");
      }
      return;
    }
    trees_.push_back(std::move(t));
  }

  // Entered with `define` just read, so last_ holds its line; that is saved before further tokens
  // move last_ on.
  void ParseDefinition() {
    const int line = last_->line;
    const Token& nameTok = NextNonSpace();
    if (nameTok.type != Tok::kString && nameTok.type != Tok::kRawString) {
      if (nameTok.type == Tok::kError) return LexFail(nameTok);
      return Fail("template name must be a string constant");
    }
    auto tree = std::make_unique<Tree>();
    tree->name = nameTok.value;
    tree->origin = tree->name;
    tree->parseName = std::string(fileName_);
    if (!Expect(Tok::kRightDelim, "define clause")) return;
    int endType = 0;
    tree->root = TemplateBody(endType);
    if (!Ok()) return;
    if (endType != 1) return Fail("unexpected {{else}} in define clause");
    Add(std::move(tree), line);
  }

  // The body of a {{define}} or {{block}}: a template of its own, whose variables start with `$`
  // alone and which lies in no {{range}}.
  std::unique_ptr<ListNode> TemplateBody(int& endType) {
    // A {{block}} may stand inside a loop or a scope, so the variables and the loop depth around
    // it are set aside and come back after its {{end}}.
    std::vector<std::string> savedVars = std::move(vars_);
    const int savedRange = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    auto body = ItemList(endType);
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    return body;
  }

  // Parses nodes up to {{end}} (endType 1) or {{else}} (endType 2).
  std::unique_ptr<ListNode> ItemList(int& endType) {
    // On success endType is 1 or 2; it stays 0 only when an error is set. After a plain {{else}}
    // the right delimiter has been read, but after `{{else if` the `if` is still the next token.
    const Token& first = PeekNonSpace();
    auto list = std::make_unique<ListNode>(first.line, first.col);
    endType = 0;
    while (Ok()) {
      if (PeekNonSpace().type == Tok::kEOF) {
        // Reading the end token moves last_ onto it, so the error carries the line where the input
        // ends.
        NextNonSpace();
        Fail("unexpected end of input");
        break;
      }
      int end = 0;
      std::unique_ptr<Node> n = TextOrAction(end);
      if (!Ok()) break;
      if (end != 0) {
        endType = end;
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    return list;
  }

  // Returns null in two cases: an error, or an {{end}} or {{else}} reported through endType.
  // Callers check Ok(), then endType, and only then use the node.
  std::unique_ptr<Node> TextOrAction(int& endType) {
    endType = 0;
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kText: return std::make_unique<TextNode>(t.line, t.col, std::string(t.text));
      case Tok::kLeftDelim: return Action(t, endType);
      default: Unexpected(t, "input"); return nullptr;
    }
  }

  // The source text of an action from its left delimiter to the current token (inclusive).
  std::string SourceFrom(const Token& open) const {
    // Works because both token texts are views into the same source buffer. Call it right after
    // the closing delimiter is read, before a body moves last_ on.
    const char* begin = open.text.data();
    const char* end = last_->text.data() + last_->text.size();
    return std::string(begin, static_cast<std::size_t>(end - begin));
  }

  std::unique_ptr<Node> Action(const Token& open, int& endType) {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kBlock: return BlockControl(open);
      case Tok::kBreak:
      case Tok::kContinue: {
        const bool isBreak = t.type == Tok::kBreak;
        const int line = t.line, col = t.col;
        const Token& close = NextNonSpace();
        if (close.type != Tok::kRightDelim) {
          Unexpected(close, isBreak ? "{{break}}" : "{{continue}}");
          return nullptr;
        }
        // The depth counts open range bodies of the current template only, so a {{break}} in a
        // {{block}} inside a loop is refused.
        if (rangeDepth_ == 0) {
          Fail(isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
          return nullptr;
        }
        if (isBreak) return std::make_unique<BreakNode>(line, col);
        return std::make_unique<ContinueNode>(line, col);
      }
      case Tok::kDefine: Fail("{{define}} is only allowed at the top level"); return nullptr;
      case Tok::kElse: {
        // {{else if ...}} and {{else with ...}} start a nested structure in the else branch.
        const Tok next = PeekNonSpace().type;
        // The keyword is only peeked at, so Control finds it as the next token. Where it does not
        // fit, such as `{{else with` in an {{if}}, ItemList meets the bare keyword and reports it
        // as unexpected.
        if (next != Tok::kIf && next != Tok::kWith) {
          if (!Expect(Tok::kRightDelim, "else")) return nullptr;
        }
        endType = 2;
        return nullptr;
      }
      case Tok::kEnd:
        if (!Expect(Tok::kRightDelim, "end")) return nullptr;
        endType = 1;
        return nullptr;
      case Tok::kIf: return Control(NodeType::kIf, "if", open, t);
      case Tok::kWith: return Control(NodeType::kWith, "with", open, t);
      case Tok::kRange: return Control(NodeType::kRange, "range", open, t);
      case Tok::kTemplate: return TemplateControl(open, t);
      default: break;
    }
    --pos_;  // back to the first token of the pipeline
    const Token& first = Peek();
    auto action = std::make_unique<ActionNode>(first.line, first.col);
    action->pipe = Pipeline("command", Tok::kRightDelim);
    if (!Ok()) return nullptr;
    action->source = SourceFrom(open);
    return action;
  }

  std::unique_ptr<Node> Control(NodeType type, std::string_view context, const Token& open, const Token& kw) {
    // Each open structure recurses through ItemList, so the depth is bounded. An {{else if}} adds
    // no level. The error returns below leave the counter raised, which no longer matters once the
    // parse has failed.
    if (++controlDepth_ > kMaxControlDepth) {
      Fail("control structures nested more than " + std::to_string(kMaxControlDepth) + " deep");
      return nullptr;
    }
    const std::size_t varMark = vars_.size();
    auto node = std::make_unique<BranchNode>(type, kw.line, kw.col);
    node->pipe = Pipeline(context, Tok::kRightDelim);
    if (!Ok()) return nullptr;
    node->source = SourceFrom(open);
    // Only the main body counts as the loop: a {{break}} in the {{else}} part of a range belongs
    // to an outer range or is refused.
    if (type == NodeType::kRange) ++rangeDepth_;
    int endType = 0;
    node->list = ItemList(endType);
    if (type == NodeType::kRange) --rangeDepth_;
    if (!Ok()) return nullptr;
    // {{else if ...}} ({{else with ...}}): one more branch of this structure, however many.
    while (endType == 2) {
      const Token& next = PeekNonSpace();
      // `{{if .A}}..{{else if .B}}..{{else if .C}}..{{end}}` becomes one node with two entries in
      // elseIfs, closed by the one {{end}}.
      if (!(type == NodeType::kIf && next.type == Tok::kIf) && !(type == NodeType::kWith && next.type == Tok::kWith)) {
        break;
      }
      const Token& kw2 = NextNonSpace();
      auto branch = std::make_unique<BranchNode>(type, kw2.line, kw2.col);
      branch->pipe = Pipeline(context, Tok::kRightDelim);
      if (!Ok()) return nullptr;
      branch->source = SourceFrom(open);
      endType = 0;
      branch->list = ItemList(endType);
      if (!Ok()) return nullptr;
      node->elseIfs.push_back(std::move(branch));
    }
    // A 2 left over here is a plain {{else}}. ItemList overwrites it with whatever closes the else
    // part, and only {{end}} may do that.
    if (endType == 2) {
      node->elseList = ItemList(endType);
      if (!Ok()) return nullptr;
      if (endType != 1) {
        Fail("expected {{end}}, found {{else}}");
        return nullptr;
      }
    }
    // Drops the names declared in the pipeline and the branches. It comes after the else parts
    // because `$x` from `{{with $x := .A}}` may still be used there.
    vars_.resize(varMark);
    --controlDepth_;
    return node;
  }

  bool TemplateName(std::string_view context, std::string& name) {
    const Token& t = NextNonSpace();
    if (t.type == Tok::kString || t.type == Tok::kRawString) {
      name = t.value;
      return true;
    }
    if (t.type == Tok::kError) {
      LexFail(t);
    } else {
      (void)context;
      Fail("template name must be a string constant");
    }
    return false;
  }

  std::unique_ptr<Node> TemplateControl(const Token& open, const Token& kw) {
    auto node = std::make_unique<TemplateNode>(kw.line, kw.col);
    if (!TemplateName("template clause", node->name)) return nullptr;
    // The argument is optional: `{{template "x"}}` leaves pipe unset. Any other token is handed
    // back, so that Pipeline starts with it.
    if (NextNonSpace().type != Tok::kRightDelim) {
      --pos_;
      node->pipe = Pipeline("template clause", Tok::kRightDelim);
      if (!Ok()) return nullptr;
    }
    node->source = SourceFrom(open);
    return node;
  }

  std::unique_ptr<Node> BlockControl(const Token& open) {
    // Action has just read `block`, so last_ is the keyword; nothing may be read before this line.
    const Token& kw = *last_;
    auto node = std::make_unique<TemplateNode>(kw.line, kw.col);
    if (!TemplateName("block clause", node->name)) return nullptr;
    // Unlike in {{template}}, the argument is required, since Pipeline refuses an empty one. It is
    // parsed before TemplateBody because it belongs to the scope around the block.
    node->pipe = Pipeline("block clause", Tok::kRightDelim);
    if (!Ok()) return nullptr;
    node->source = SourceFrom(open);
    // The body becomes a tree of its own, as with {{define}}, while the returned node invokes that
    // tree where the block stands.
    auto tree = std::make_unique<Tree>();
    tree->name = node->name;
    tree->origin = tree->name;
    tree->parseName = std::string(fileName_);
    int endType = 0;
    tree->root = TemplateBody(endType);
    if (!Ok()) return nullptr;
    if (endType != 1) {
      Fail("unexpected {{else}} in block clause");
      return nullptr;
    }
    Add(std::move(tree), kw.line);
    return node;
  }

  std::unique_ptr<VariableNode> NewVariable(const Token& t) {
    auto v = std::make_unique<VariableNode>(t.line, t.col);
    v->ident.emplace_back(t.text);
    return v;
  }

  // Reads up to and including `end`, which is `}}` or `)`. The context is the wording for
  // messages, and the value "range" also permits a second variable.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, Tok end) {
    const Token& first = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.line, first.col);
    // Declarations: `$x :=`, `$x =`, or in range `$i, $e :=`.
    while (PeekNonSpace().type == Tok::kVariable) {
      const std::size_t save = pos_;
      // A variable may open a declaration or just be the first operand. The token after it
      // decides, and in the second case pos_ goes back so that Command reads the variable.
      const Token& v = NextNonSpace();
      const Token& next = PeekNonSpace();
      if (next.type == Tok::kDeclare || next.type == Tok::kAssign) {
        pipe->isAssign = next.type == Tok::kAssign;
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v));
        vars_.emplace_back(v.text);
        break;
      }
      if (next.type == Tok::kChar && next.text == ",") {
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v));
        vars_.emplace_back(v.text);
        // `range $i, $e := .L` comes through here with `$i`, and the next round finds `:=` after
        // `$e`. A comma after `$e` fails, because decl then holds two names.
        if (context == "range" && pipe->decl.size() < 2) {
          const Tok t = PeekNonSpace().type;
          if (t == Tok::kVariable) continue;
          Fail("range can only declare variables");
          return nullptr;
        }
        Fail("too many declarations in " + std::string(context));
        return nullptr;
      }
      pos_ = save;
      break;
    }
    while (Ok()) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        CheckPipeline(*pipe, context);
        if (!Ok()) return nullptr;
        return pipe;
      }
      switch (t.type) {
        case Tok::kBool: case Tok::kCharConst: case Tok::kDot: case Tok::kField:
        case Tok::kIdentifier: case Tok::kNumber: case Tok::kNil: case Tok::kRawString:
        case Tok::kString: case Tok::kVariable: case Tok::kLeftParen:
          // Hands the token back so that Command reads its first operand itself. A null command
          // means an error is set, which ends the loop.
          --pos_;
          if (auto cmd = Command()) pipe->cmds.push_back(std::move(cmd));
          break;
        default:
          Unexpected(t, context);
          return nullptr;
      }
    }
    return nullptr;
  }

  void CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) return Fail("missing value for " + std::string(context));
    // Each stage after the first receives an argument, so it cannot begin with a constant: `{{.A |
    // 3}}` fails at stage 2, while a constant in stage 1 is fine. args[0] exists because Command
    // refuses an empty command.
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool: case NodeType::kDot: case NodeType::kNil: case NodeType::kNumber:
        case NodeType::kString:
          return Fail("pipeline stage " + std::to_string(i + 1) + " is a constant and cannot take an argument");
        default: break;
      }
    }
  }

  // Reads operands separated by white space. It swallows the `|` that ends a command but leaves a
  // closing `}}` or `)` for Pipeline.
  std::unique_ptr<CommandNode> Command() {
    const Token& first = PeekNonSpace();
    auto cmd = std::make_unique<CommandNode>(first.line, first.col);
    while (Ok()) {
      SkipSpace();
      // Null without an error means that no term starts here, as after the trailing space in `{{.A
      // }}`; the next token then decides.
      if (auto operand = Operand()) cmd->args.push_back(std::move(operand));
      if (!Ok()) return nullptr;
      const Token& t = Next();
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        --pos_;
      } else if (t.type != Tok::kPipe) {
        Unexpected(t, "operand");
        return nullptr;
      }
      break;
    }
    if (!Ok()) return nullptr;
    if (cmd->args.empty()) {
      Fail("missing value for command");
      return nullptr;
    }
    return cmd;
  }

  std::unique_ptr<Node> Operand() {
    std::unique_ptr<Node> node = Term();
    if (!node) return nullptr;
    // The lexer delivers `.A.B` as two field tokens. They are joined into one FieldNode, `$x.A`
    // into one VariableNode, and a field after a parenthesized pipeline wraps it in a ChainNode.
    if (Peek().type == Tok::kField) {
      const Token& f = Peek();
      std::vector<std::string> fields;
      while (Peek().type == Tok::kField) fields.emplace_back(Next().text.substr(1));
      switch (node->type) {
        case NodeType::kField:
          for (auto& s : fields) static_cast<FieldNode&>(*node).ident.push_back(std::move(s));
          break;
        case NodeType::kVariable:
          for (auto& s : fields) static_cast<VariableNode&>(*node).ident.push_back(std::move(s));
          break;
        case NodeType::kBool: case NodeType::kString: case NodeType::kNumber: case NodeType::kNil:
        case NodeType::kDot:
          Fail("a field cannot follow the constant " + NodeText(*node));
          return nullptr;
        default: {
          auto chain = std::make_unique<ChainNode>(f.line, f.col);
          chain->node = std::move(node);
          chain->field = std::move(fields);
          node = std::move(chain);
        }
      }
    }
    return node;
  }

  std::unique_ptr<Node> Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kIdentifier: {
        auto id = std::make_unique<IdentifierNode>(t.line, t.col, std::string(t.text));
        // A negative builtin marks a name that is not a known function.
        if (id->builtin < 0) {
          Fail("function \"" + id->name + "\" is not defined");
          return nullptr;
        }
        return id;
      }
      case Tok::kDot: return std::make_unique<DotNode>(t.line, t.col);
      case Tok::kNil: return std::make_unique<NilNode>(t.line, t.col);
      case Tok::kVariable: {
        auto v = NewVariable(t);
        // Both sides include the `$`, so the bare `$` is looked up like a named variable.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (*it == v->ident[0]) return v;
        }
        Fail("variable \"" + v->ident[0] + "\" is not defined");
        return nullptr;
      }
      case Tok::kField: {
        auto f = std::make_unique<FieldNode>(t.line, t.col);
        f->ident.emplace_back(t.text.substr(1));
        return f;
      }
      case Tok::kBool: return std::make_unique<BoolNode>(t.line, t.col, t.text == "true");
      case Tok::kCharConst: {
        auto n = std::make_unique<NumberNode>(t.line, t.col);
        n->text = std::string(t.text);
        n->isInt = true;
        // The value is read as decimal text, so the lexer has to deliver `'a'` as 97.
        std::from_chars(t.value.data(), t.value.data() + t.value.size(), n->intValue);
        return n;
      }
      case Tok::kNumber: {
        auto n = std::make_unique<NumberNode>(t.line, t.col);
        n->text = std::string(t.text);
        if (!parseNumber(t.text, *n)) {
          Fail("malformed number \"" + n->text + "\"");
          return nullptr;
        }
        return n;
      }
      case Tok::kLeftParen: {
        // Parentheses make Term call Pipeline, Command and Operand and so itself again; the limit
        // bounds that recursion.
        if (++parenDepth_ > kMaxParenDepth) {
          Fail("parenthesized pipelines nested more than " + std::to_string(kMaxParenDepth) + " deep");
          return nullptr;
        }
        auto p = Pipeline("parenthesized pipeline", Tok::kRightParen);
        --parenDepth_;
        return p;
      }
      case Tok::kString:
      case Tok::kRawString: {
        auto s = std::make_unique<StringNode>(t.line, t.col);
        s->quoted = std::string(t.text);
        s->text = t.value;
        return s;
      }
      case Tok::kError: LexFail(t); return nullptr;
      // Not a term: the token goes back and no error is set, which leaves the verdict to Command.
      default: --pos_; return nullptr;
    }
  }

  std::string_view fileName_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  // Points into toks_ and is null until the first Next().
  const Token* last_ = nullptr;
  // Empty means no error. Messages begin with `template: `, so a recorded one cannot be empty.
  std::string err_;
  // Names in scope with their `$`, newest last, so leaving a scope is a resize.
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int parenDepth_ = 0;
  int controlDepth_ = 0;
  std::vector<std::unique_ptr<Tree>> trees_;
};

}  // namespace

Result<std::vector<std::unique_ptr<Tree>>> ParseFile(std::string_view fileName, std::string_view content) {
  return Parser(fileName, Lex(content)).Run();
}

}  // namespace web::htmltemplate::internal
