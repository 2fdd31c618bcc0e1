/*
 * Renders a parsed template by walking its node tree against a data value and sending the text in
 * chunks to a write callback. Statement methods walk nodes and call expression methods for values,
 * which pass through an action's escapers into a shared buffer. Variables sit on one stack, cut
 * back as blocks and calls end. Failure is sticky: the first error is recorded, and the callers
 * test the flag after each evaluation and unwind. The node being evaluated is tracked so that the
 * message can name its position.
 */
#include "platform/htmltemplate/internal/exec.hpp"

#include "platform/htmltemplate/internal/funcs.hpp"
#include "platform/htmltemplate/internal/set_access.hpp"
#include "platform/htmltemplate/internal/stack.hpp"
#include "platform/htmltemplate/internal/timefmt.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace web::htmltemplate::internal {
namespace {

// How a statement ended. Break and continue travel up through lists and if/with blocks to the
// nearest range, while kStop goes with a recorded failure and unwinds the whole render.
enum class Flow { kNormal, kBreak, kContinue, kStop };

using Args = std::span<const std::unique_ptr<Node>>;

// The state of a single render. It is not reusable: Run moves the error text out, and the failure
// flag is never reset.
class State {
 public:
  State(const Set& set, const Tree& tree, WriteFn write, void* ctx)
      : set_(set), tree_(&tree), write_(write), ctx_(ctx) {
    // Between appends the buffer holds less than one chunk, and WriteText only appends texts
    // shorter than a chunk, so twice the chunk is enough for template text without reallocation. A
    // long escaped value can still grow it.
    buf_.reserve(kOutputChunk * 2);
    vars_.reserve(16);
  }

  // The Flow returned by Walk is ignored because failed_ already says whether rendering stopped.
  // After a failure Fail has delivered the buffer itself, so Flush runs only on success, and
  // failed_ is tested again because that last write can fail too.
  Error Run(const Value& data) {
    vars_.push_back({"$", data});
    Walk(data, *tree_->root);
    if (!failed_) Flush();
    if (failed_) return Error(std::move(err_));
    return {};
  }

 private:
  // ---- errors and output ----

  void Fail(const std::string& msg) {
    // The first error wins. Errors raised while the callers unwind are dropped, so the message
    // keeps the original cause and position.
    if (failed_) return;
    failed_ = true;
    // Whatever was produced before the error is still delivered.
    if (!buf_.empty() && !outputDead_) write_(ctx_, buf_);
    buf_.clear();
    const std::string& name = tree_->origin.empty() ? tree_->name : tree_->origin;
    // Without a current node the message names only the template. With one it reads like
    // "template: page:3:7: at <.Title>: ...", where page is the origin if there is one, else the
    // template name.
    if (at_ == nullptr) {
      err_ = "template: " + name + ": " + msg;
      return;
    }
    err_ = "template: " + name + ":" + std::to_string(at_->line) + ":" + std::to_string(at_->col) + ": at <" +
           NodeText(*at_) + ">: " + msg;
  }

  void Flush() {
    if (buf_.empty()) return;
    if (!write_(ctx_, buf_)) {
      // Set before Fail, and the buffer is emptied too, so that Fail does not write again to an
      // output that has just refused data. at_ is null during the call because no template node
      // caused this error.
      outputDead_ = true;
      buf_.clear();
      const Node* at = at_;
      at_ = nullptr;
      Fail("the output stopped accepting writes");
      at_ = at;
      return;
    }
    buf_.clear();
  }

  void MaybeFlush() {
    if (buf_.size() >= kOutputChunk) Flush();
  }

  void WriteText(std::string_view text) {
    // A text of a chunk or more goes out directly instead of being copied into the buffer. What is
    // already buffered must be flushed first, or the output would be out of order.
    if (text.size() >= kOutputChunk) {
      Flush();
      if (failed_) return;
      if (!write_(ctx_, text)) {
        outputDead_ = true;
        at_ = nullptr;
        Fail("the output stopped accepting writes");
      }
      return;
    }
    buf_.append(text);
    MaybeFlush();
  }

  void Emit(const Value& v, const ActionNode& a) {
    // A combined escaper, when set, replaces the chain completely; the chain is then not run.
    if (a.escape != nullptr) {
      a.escape(v, buf_);
      MaybeFlush();
      return;
    }
    const std::vector<EscapeFn>& chain = a.chain;
    const std::size_t n = chain.size();
    if (n == 0) {
      AppendPrintForm(v, buf_);
    } else if (n == 1) {
      chain[0](v, buf_);
    } else {
      // Escapers append, so each target is cleared before use. With three functions, the first
      // writes to scratchA_, the second reads that and writes to scratchB_, the two are swapped,
      // and the third writes straight into the output buffer. Only the first function sees the
      // original value; the later ones see the text made by the one before.
      scratchA_.clear();
      chain[0](v, scratchA_);
      for (std::size_t i = 1; i + 1 < n; ++i) {
        scratchB_.clear();
        chain[i](Value::Text(scratchA_), scratchB_);
        scratchA_.swap(scratchB_);
      }
      chain[n - 1](Value::Text(scratchA_), buf_);
    }
    MaybeFlush();
  }

  // ---- variables ----

  // Variable names are short and mostly differ in their last character: compared that way
  // first, the common miss costs no call of memcmp.
  static bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || (a.back() == b.back() && a == b));
  }

  // Searches from the newest variable down to the start of the current template's frame, so an
  // inner declaration hides an outer one of the same name and a caller's variables cannot be seen.
  // The value is returned by value because vars_ may reallocate as it grows.
  Value VarValue(std::string_view name) {
    for (std::size_t i = vars_.size(); i > frame_; --i) {
      if (SameName(vars_[i - 1].first, name)) return vars_[i - 1].second;
    }
    Fail("variable \"" + std::string(name) + "\" is not defined");
    return {};
  }

  // Overwrites the nearest existing variable and never adds one. An assignment made inside a block
  // to a variable declared outside it therefore survives when the block's own variables are
  // dropped.
  void SetVar(std::string_view name, const Value& v) {
    for (std::size_t i = vars_.size(); i > frame_; --i) {
      if (SameName(vars_[i - 1].first, name)) {
        vars_[i - 1].second = v;
        return;
      }
    }
    Fail("variable \"" + std::string(name) + "\" is not defined");
  }

  // ---- statements ----

  Flow Walk(const Value& dot, const Node& node) {
    switch (node.type) {
      case NodeType::kList:
        // Text and `{{.Field}}`, most of what a page holds, without a call of Walk each.
        for (const auto& n : static_cast<const ListNode&>(node).nodes) {
          Flow f;
          if (n->type == NodeType::kText) {
            WriteText(static_cast<const TextNode&>(*n).text);
            f = failed_ ? Flow::kStop : Flow::kNormal;
          } else if (n->type == NodeType::kAction && static_cast<const ActionNode&>(*n).field != nullptr) {
            f = WalkFieldAction(dot, static_cast<const ActionNode&>(*n));
          } else {
            f = Walk(dot, *n);
          }
          // Anything but kNormal ends the list at once, which is how a break skips the nodes after
          // it.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kText:
        WriteText(static_cast<const TextNode&>(node).text);
        return failed_ ? Flow::kStop : Flow::kNormal;
      case NodeType::kAction: {
        const auto& a = static_cast<const ActionNode&>(node);
        if (a.field != nullptr) return WalkFieldAction(dot, a);
        at_ = &node;
        const PipeNode& pipe = *a.pipe;
        const Value v = EvalPipeline(dot, pipe);
        if (failed_) return Flow::kStop;
        // An action that declares or assigns a variable prints nothing. The variable stays on the
        // stack until the enclosing block or template call cuts it back.
        if (a.pipe->decl.empty()) Emit(v, a);
        return failed_ ? Flow::kStop : Flow::kNormal;
      }
      case NodeType::kIf:
      case NodeType::kWith: return WalkIfOrWith(dot, static_cast<const BranchNode&>(node));
      case NodeType::kRange: return WalkRange(dot, static_cast<const BranchNode&>(node));
      case NodeType::kBreak: return Flow::kBreak;
      case NodeType::kContinue: return Flow::kContinue;
      case NodeType::kTemplate: return WalkTemplate(dot, static_cast<const TemplateNode&>(node));
      default:
        at_ = &node;
        Fail("unknown node");
        return Flow::kStop;
    }
  }

  // An action that is one field chain from dot (`a.field` set).
  Flow WalkFieldAction(const Value& dot, const ActionNode& a) {
    const FieldNode& f = *a.field;
    // Errors name the field rather than the action around it.
    at_ = &f;
    if (f.ident.size() == 1 && dot.ValueType() == Type::kRecord) {
      // One step into a record: the field's value straight from its getter.
      if (const RecordField* rf = FindRecordField(dot, f.ident[0], f.step)) {
        Emit(rf->get(dot.RecordObject()), a);
        return failed_ ? Flow::kStop : Flow::kNormal;
      }
    }
    const Value v = EvalFieldChain(dot, f.ident, f.step, 0);
    if (failed_) return Flow::kStop;
    Emit(v, a);
    return failed_ ? Flow::kStop : Flow::kNormal;
  }

  // Called as each control structure or template call begins.
  bool Enter() {
    // Nested statements recurse on the native stack, so running low becomes an ordinary template
    // error here.
    if (stack_.Exhausted()) {
      Fail("template calls and control structures nested too deeply");
      return false;
    }
    return true;
  }

  Flow WalkIfOrWith(const Value& dot, const BranchNode& b) {
    if (!Enter()) return Flow::kStop;
    const std::size_t mark = vars_.size();
    Flow f = Flow::kStop;
    // The first branch whose pipeline is true runs; the else list when none is.
    const BranchNode* branch = &b;
    // Pipelines are tried in order: b's own, then elseIfs[0], elseIfs[1] and so on. With two
    // else-ifs, all false, next reaches 2 and the else list runs. Variables declared by an earlier
    // pipeline stay visible in the later ones and in the else list, since the stack is cut only
    // after the loop.
    for (std::size_t next = 0;;) {
      at_ = branch;
      const Value v = EvalPipeline(dot, *branch->pipe);
      if (failed_) break;
      if (Truth(v)) {
        // Only with rebinds dot to the tested value; the else list below keeps the outer dot in
        // both forms.
        f = Walk(b.type == NodeType::kWith ? v : dot, *branch->list);
        break;
      }
      if (next == b.elseIfs.size()) {
        f = b.elseList ? Walk(dot, *b.elseList) : Flow::kNormal;
        break;
      }
      branch = b.elseIfs[next++].get();
    }
    vars_.resize(mark);
    return f;
  }

  Flow WalkRange(const Value& dot, const BranchNode& r) {
    if (!Enter()) return Flow::kStop;
    at_ = &r;
    const std::size_t mark = vars_.size();
    // Evaluates the commands without the declaration, because the range variables receive an index
    // and element on each pass, not the whole collection.
    const Value val = EvalCommands(dot, *r.pipe);
    if (failed_) return Flow::kStop;
    const auto& decl = r.pipe->decl;
    const bool assign = r.pipe->isAssign;
    // One iteration; returns false when the loop ends (break or error).
    auto iterate = [&](const Value& index, const Value& elem) -> bool {
      // Taken before the loop variables are pushed, so cutting back to it drops both them and
      // whatever the body declared. Each pass starts with the same stack.
      const std::size_t m = vars_.size();
      if (decl.size() == 1) {
        if (assign) SetVar(decl[0]->ident[0], elem);
        else vars_.push_back({decl[0]->ident[0], elem});
      } else if (decl.size() == 2) {
        if (assign) {
          SetVar(decl[0]->ident[0], index);
          SetVar(decl[1]->ident[0], elem);
        } else {
          vars_.push_back({decl[0]->ident[0], index});
          vars_.push_back({decl[1]->ident[0], elem});
        }
      }
      if (failed_) return false;
      const Flow f = Walk(elem, *r.list);
      if (vars_.size() != m) vars_.resize(m);
      return f == Flow::kNormal || f == Flow::kContinue;
    };
    bool ran = false;
    switch (val.ValueType()) {
      case Type::kList:
        for (std::size_t i = 0; i < val.ListSize(); ++i) {
          ran = true;
          if (!iterate(Value::Int(static_cast<std::int64_t>(i)), val.ListAt(i))) break;
        }
        break;
      case Type::kMap:
        for (const auto& [key, elem] : val.AsMap()) {
          ran = true;
          if (!iterate(Value::Text(key), elem)) break;
        }
        break;
      // Absent data counts as an empty collection: no pass runs, and the else list is used if
      // there is one.
      case Type::kAbsent: break;
      case Type::kInt:
        if (decl.size() > 1) {
          at_ = &r;
          Fail("cannot range over " + PrintForm(val) + " with two variables");
          break;
        }
        // Counts from zero, so 3 gives 0, 1, 2, and zero or a negative number gives no pass and
        // leads to the else list. The number is both the loop variable and dot.
        for (std::int64_t i = 0; i < val.AsInt(); ++i) {
          ran = true;
          if (!iterate(Value::Int(i), Value::Int(i))) break;
        }
        break;
      default:
        at_ = &r;
        Fail("cannot range over " + PrintForm(val));
        break;
    }
    // Derived from failed_ alone, so a break that ended the loop body stops here and does not end
    // an outer range.
    Flow f = failed_ ? Flow::kStop : Flow::kNormal;
    if (!ran && !failed_ && r.elseList) f = Walk(dot, *r.elseList);
    vars_.resize(mark);
    return f == Flow::kStop ? Flow::kStop : Flow::kNormal;
  }

  Flow WalkTemplate(const Value& dot, const TemplateNode& t) {
    at_ = &t;
    // Calls redirected by the escape analysis name a derived copy, which is looked up apart from
    // the ordinary templates.
    const Tree* callee = t.derived ? set_.FindDerived(t.name) : set_.Find(t.name);
    if (callee == nullptr) {
      Fail("no such template \"" + t.name + "\"");
      return Flow::kStop;
    }
    if (!callee->root) {
      Fail("template \"" + t.name + "\" has no body");
      return Flow::kStop;
    }
    // depth_ counts active calls and not the entry template, so a template that calls itself
    // without end stops here with a clear message.
    if (depth_ >= kMaxTemplateDepth) {
      Fail("template calls nested more than " + std::to_string(kMaxTemplateDepth) + " deep");
      return Flow::kStop;
    }
    Value newDot;
    if (t.pipe) {
      // Must run before the frame is switched: the argument may use the caller's variables.
      // Without a pipeline the callee gets an absent dot.
      newDot = EvalPipeline(dot, *t.pipe);
      if (failed_) return Flow::kStop;
    }
    if (!Enter()) return Flow::kStop;
    const std::size_t savedFrame = frame_;
    const std::size_t mark = vars_.size();
    const Tree* savedTree = tree_;
    // From here name lookups stop at the callee's own "$". Setting tree_ as well makes errors
    // inside the callee carry its name. Both are restored after the walk.
    frame_ = mark;
    // newDot is also kept as a local because Walk holds a reference to it, and a reference into
    // vars_ would dangle once the vector grows.
    vars_.push_back({"$", newDot});
    tree_ = callee;
    ++depth_;
    const Flow f = Walk(newDot, *callee->root);
    --depth_;
    tree_ = savedTree;
    vars_.resize(mark);
    frame_ = savedFrame;
    return f == Flow::kStop ? Flow::kStop : Flow::kNormal;
  }

  // ---- expressions ----

  // The value of the commands, without handling the declaration.
  Value EvalCommands(const Value& dot, const PipeNode& pipe) {
    Value v;
    bool hasFinal = false;
    for (const auto& cmd : pipe.cmds) {
      // The first command gets a null pointer, meaning nothing was piped, which differs from
      // piping an absent value. In `.A | f` with .A absent, f still receives one argument.
      v = EvalCommand(dot, *cmd, hasFinal ? &v : nullptr);
      if (failed_) return {};
      hasFinal = true;
    }
    return v;
  }

  // Evaluates and then declares or assigns. It also returns the value, so that `if $x := .N` can
  // both set $x and test it. The caller is responsible for cutting vars_ back later.
  Value EvalPipeline(const Value& dot, const PipeNode& pipe) {
    Value v = EvalCommands(dot, pipe);
    if (failed_) return {};
    for (const auto& d : pipe.decl) {
      at_ = d.get();
      if (pipe.isAssign) SetVar(d->ident[0], v);
      else vars_.push_back({d->ident[0], v});
    }
    return v;
  }

  // args includes the operand itself at index 0, so only a size above one means a real argument.
  void NotAFunction(Args args, const Value* final) {
    if (args.size() > 1 || final != nullptr) Fail("cannot give an argument to a non-function");
  }

  Value EvalCommand(const Value& dot, const CommandNode& cmd, const Value* final) {
    const Node& first = *cmd.args[0];
    const Args args(cmd.args);
    // These kinds either pass the arguments on or check them on their own path. The constants and
    // dot, handled in the second switch, cannot take any.
    switch (first.type) {
      case NodeType::kField: return EvalFieldNode(dot, static_cast<const FieldNode&>(first), args, final);
      case NodeType::kChain: return EvalChain(dot, static_cast<const ChainNode&>(first), args, final);
      case NodeType::kIdentifier:
        // subspan(1) drops the function name from the operands. The whole command is passed along
        // so that errors quote it in full.
        return EvalFunction(dot, static_cast<const IdentifierNode&>(first), cmd, args.subspan(1), final);
      case NodeType::kPipe:
        at_ = &first;
        NotAFunction(args, final);
        if (failed_) return {};
        return EvalPipe(dot, static_cast<const PipeNode&>(first));
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode&>(first), args, final);
      default: break;
    }
    at_ = &first;
    NotAFunction(args, final);
    if (failed_) return {};
    switch (first.type) {
      case NodeType::kBool: return Value::Bool(static_cast<const BoolNode&>(first).value);
      case NodeType::kDot: return dot;
      case NodeType::kNil: Fail("nil is not a command"); return {};
      case NodeType::kNumber: return IdealConstant(static_cast<const NumberNode&>(first));
      case NodeType::kString: return Value::Text(static_cast<const StringNode&>(first).text);
      default: Fail("cannot evaluate command"); return {};
    }
  }

  Value EvalPipe(const Value& dot, const PipeNode& pipe) {
    // Parentheses recurse through expression methods that never call Enter, so they need this
    // separate limit.
    if (++parens_ > 1000) {
      Fail("parenthesized pipelines nested too deeply");
      return {};
    }
    Value v = EvalPipeline(dot, pipe);
    --parens_;
    return v;
  }

  Value IdealConstant(const NumberNode& n) {
    at_ = &n;
    // The float form is preferred when both flags are set. A number with neither flag is reported
    // as not fitting.
    if (n.isFloat) return Value::Float(n.floatValue);
    if (n.isInt) return Value::Int(n.intValue);
    Fail("constant " + n.text + " does not fit in an int");
    return {};
  }

  Value EvalFieldNode(const Value& dot, const FieldNode& f, Args args, const Value* final) {
    at_ = &f;
    const Call call{dot, args, final};
    return EvalFieldChain(dot, f.ident, f.step, 0, &call);
  }

  Value EvalVariableNode(const Value& dot, const VariableNode& v, Args args, const Value* final) {
    at_ = &v;
    const Value value = VarValue(v.ident[0]);
    if (failed_) return {};
    if (v.ident.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    const Call call{dot, args, final};
    // ident[0] is the variable, so the field steps start at 1: `$x.A.B` looks up A and then B in
    // the value of $x.
    return EvalFieldChain(value, v.ident, v.step, 1, &call);
  }

  Value EvalChain(const Value& dot, const ChainNode& c, Args args, const Value* final) {
    const Value receiver = EvalArg(dot, *c.node);
    if (failed_) return {};
    // Evaluating the receiver moved at_, so it is set back to the chain before the field steps can
    // fail.
    at_ = &c;
    const Call call{dot, args, final};
    return EvalFieldChain(receiver, c.field, c.step, 0, &call);
  }

  // The command a field chain heads: its operands (the chain itself first) and the value
  // piped into it. The chain's last step receives them.
  struct Call {
    const Value& dot;
    Args args;
    const Value* final;
    bool HasArgs() const { return args.size() > 1 || final != nullptr; }
  };

  // Applies the field steps idents[from...] to `receiver`; only the last step sees `call`
  // (null: an operand, not a command). idents[i] is step number `step + i` of the set
  // (kNoStep: not numbered).
  Value EvalFieldChain(const Value& receiver, const std::vector<std::string>& idents, std::uint32_t step,
                       std::size_t from, const Call* call = nullptr) {
    if (from == idents.size()) return receiver;
    // kNoStep is a marker and must pass through unchanged; adding the index would turn it into a
    // seemingly valid step number.
    auto stepOf = [&](std::size_t i) { return step == kNoStep ? kNoStep : step + static_cast<std::uint32_t>(i); };
    // One step (the common `.Title`) returns the field's value without an intermediate copy.
    if (from + 1 == idents.size()) return EvalField(idents[from], stepOf(from), call, receiver);
    Value v = EvalField(idents[from], stepOf(from), nullptr, receiver);
    // For `.A.B.C x`, A and B are looked up with a null call and only C is given the argument.
    for (std::size_t i = from + 1; i < idents.size() && !failed_; ++i) {
      v = EvalField(idents[i], stepOf(i), i + 1 == idents.size() ? call : nullptr, v);
    }
    return v;  // absent after a failure
  }

  // The field `name` of a record, for field step `step`. Remembers, for this render only,
  // which field each step found in which record type, so that a loop over records searches
  // once per step.
  const RecordField* FindRecordField(const Value& record, std::string_view name, std::uint32_t step) {
    const RecordType* type = &record.AsRecordType();
    if (step == kNoStep) return record.FieldByName(name);
    // Steps share slots by remainder, so steps 3 and 131 both use slot 3. Comparing both step and
    // type keeps one from using the other's index; a collision only costs a new search.
    FieldCacheSlot& slot = fieldCache_[step % kFieldCacheSize];
    if (slot.step == step && slot.type == type) return &type->fields[slot.index];
    const RecordField* f = record.FieldByName(name);
    // The index comes from pointer subtraction, which relies on the found field lying inside the
    // type's own field array. Failed searches are not remembered.
    if (f != nullptr) slot = {type, step, static_cast<std::uint32_t>(f - type->fields.data())};
    return f;
  }

  Value EvalField(const std::string& name, std::uint32_t step, const Call* call, const Value& receiver) {
    const bool hasArgs = call != nullptr && call->HasArgs();
    switch (receiver.ValueType()) {
      // A field of an absent value is absent, so `.A.B` gives no error when .A is absent. A
      // missing map key behaves the same way below, whereas a missing record field is an error.
      case Type::kAbsent: return {};
      case Type::kRecord: {
        const RecordField* f = FindRecordField(receiver, name, step);
        if (f == nullptr) {
          Fail("no field \"" + name + "\" in type " + std::string(TypeName(receiver)));
          return {};
        }
        if (hasArgs) {
          Fail("field \"" + name + "\" cannot take arguments");
          return {};
        }
        return f->get(receiver.RecordObject());
      }
      case Type::kMap: {
        if (hasArgs) {
          Fail("key \"" + name + "\" cannot take arguments");
          return {};
        }
        Value v;
        if (!receiver.AsMap().Find(name, v)) return {};
        return v;
      }
      case Type::kTime: return EvalTimeMethod(name, call, receiver);
      default:
        Fail("no field \"" + name + "\" in type " + std::string(TypeName(receiver)));
        return {};
    }
  }

  // A method of a time value, with the command's operands after the chain as its arguments.
  Value EvalTimeMethod(const std::string& name, const Call* call, const Value& receiver) {
    const int want = TimeMethodArity(name);
    if (want < 0) {
      Fail("no field \"" + name + "\" in type " + std::string(TypeName(receiver)));
      return {};
    }
    const std::size_t got = call == nullptr ? 0 : call->args.size() - 1 + (call->final != nullptr ? 1 : 0);
    if (got != static_cast<std::size_t>(want)) {
      Fail("wrong number of args for " + name + ": want " + std::to_string(want) + " got " + std::to_string(got));
      return {};
    }
    Value arg;  // methods take one argument at most
    if (got == 1) {
      const Node* at = at_;
      // A count of one means that either a value was piped in or one operand follows the chain,
      // never both. at_ is restored afterwards so that an error from the method itself names the
      // chain, while a failing argument keeps its own position.
      arg = call->final != nullptr ? *call->final : EvalArg(call->dot, *call->args[1]);
      if (failed_) return {};
      at_ = at;
    }
    std::string err;
    Value result = CallTimeMethod(receiver, name, std::span<const Value>(&arg, got), err);
    if (!err.empty()) {
      Fail(err);
      return {};
    }
    return result;
  }

  // Evaluates one operand. A function named here is called without arguments; passing it some
  // takes parentheses, which arrive as a pipe node.
  Value EvalArg(const Value& dot, const Node& n) {
    at_ = &n;
    switch (n.type) {
      case NodeType::kDot: return dot;
      // nil is accepted as an operand, although EvalCommand rejects it as a command.
      case NodeType::kNil: return {};
      case NodeType::kField: {
        const auto& f = static_cast<const FieldNode&>(n);
        return EvalFieldChain(dot, f.ident, f.step, 0);
      }
      case NodeType::kVariable: {
        const auto& v = static_cast<const VariableNode&>(n);
        const Value value = VarValue(v.ident[0]);
        if (failed_) return {};
        return EvalFieldChain(value, v.ident, v.step, 1);
      }
      case NodeType::kPipe: return EvalPipe(dot, static_cast<const PipeNode&>(n));
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode&>(n), n, {}, nullptr);
      case NodeType::kChain: return EvalChain(dot, static_cast<const ChainNode&>(n), {}, nullptr);
      case NodeType::kBool: return Value::Bool(static_cast<const BoolNode&>(n).value);
      case NodeType::kNumber: return IdealConstant(static_cast<const NumberNode&>(n));
      case NodeType::kString: return Value::Text(static_cast<const StringNode&>(n).text);
      default: Fail("cannot evaluate " + NodeText(n)); return {};
    }
  }

  // Calls the builtin `id` with the operands `argNodes` (and `final` last). `at` is the node
  // named in error messages.
  Value EvalFunction(const Value& dot, const IdentifierNode& id, const Node& at, Args argNodes, const Value* final) {
    at_ = &at;
    if (id.builtin < 0) {
      Fail("function \"" + id.name + "\" is not defined");
      return {};
    }
    const Builtin& fn = BuiltinAt(id.builtin);
    // A piped value counts as the last argument, so `x | f a` calls f with two: a, then x.
    const int n = static_cast<int>(argNodes.size()) + (final ? 1 : 0);
    if (fn.minArgs == fn.maxArgs && n != fn.minArgs) {
      Fail("wrong number of arguments for " + std::string(fn.name) + ": want " + std::to_string(fn.minArgs) +
           ", got " + std::to_string(n));
      return {};
    }
    if (n < fn.minArgs) {
      Fail("wrong number of arguments for " + std::string(fn.name) + ": want at least " +
           std::to_string(fn.minArgs) + ", got " + std::to_string(n));
      return {};
    }
    if (fn.fn == nullptr) {  // and, or: stop at the deciding argument
      const bool isAnd = id.builtin == kBuiltinAnd;
      Value v;
      for (const auto& a : argNodes) {
        v = EvalArg(dot, *a);
        if (failed_) return {};
        // `and 1 0 5` passes over 1, returns 0 and never evaluates 5; `or 0 3 5` returns 3. If no
        // argument decides, the last value is the result. A piped value has already been evaluated
        // by then, so it is never skipped.
        if (Truth(v) != isAnd) return v;
      }
      if (final) v = *final;
      return v;
    }
    // The arguments live on the stack unless there are many.
    std::array<Value, 4> few;
    std::vector<Value> many;
    std::span<Value> args(few.data(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) > few.size()) {
      // Sized once before the span is taken. Resizing it later would leave args pointing at freed
      // storage.
      many.resize(static_cast<std::size_t>(n));
      args = many;
    }
    std::size_t k = 0;
    for (const auto& a : argNodes) {
      args[k++] = EvalArg(dot, *a);
      if (failed_) return {};
    }
    if (final) args[k] = *final;
    // Evaluating the arguments moved at_; errors from here on concern the call as a whole.
    at_ = &at;
    if (fn.name == "printf" && !args[0].IsText()) {
      Fail("printf: format must be text, got " + PrintForm(args[0]));
      return {};
    }
    Value out;
    std::string err;
    if (!fn.fn(args, out, err)) {
      Fail("error calling " + std::string(fn.name) + ": " + err);
      return {};
    }
    return out;
  }

  internal::SetReader set_;
  const Tree* tree_;
  WriteFn write_;
  void* ctx_;
  std::string buf_;
  // Kept as members so that their capacity is reused from one action to the next.
  std::string scratchA_, scratchB_;
  // The names are views of strings held by the tree nodes, apart from the literal "$", so the
  // trees must stay alive and unchanged during the render.
  std::vector<std::pair<std::string_view, Value>> vars_;
  std::size_t frame_ = 0;  // first variable of the running template
  // The node named in error messages. It must be set before a step that can fail, and set again
  // after evaluating a nested operand.
  const Node* at_ = nullptr;
  struct FieldCacheSlot {
    const RecordType* type = nullptr;  // null: empty
    std::uint32_t step = kNoStep;
    std::uint32_t index = 0;
  };
  static constexpr std::size_t kFieldCacheSize = 128;
  std::array<FieldCacheSlot, kFieldCacheSize> fieldCache_{};
  std::string err_;
  bool failed_ = false;
  bool outputDead_ = false;
  int depth_ = 0;  // template calls
  StackGauge stack_;
  int parens_ = 0;
};

}  // namespace

// Starts at `tree`; `set` serves to resolve the templates it calls. Each call has its own state,
// so variables and cached fields do not carry over between renders. When an error is returned,
// part of the output may already have been written.
Error Execute(const Set& set, const Tree& tree, const Value& data, WriteFn write, void* ctx) {
  return State(set, tree, write, ctx).Run(data);
}

}  // namespace web::htmltemplate::internal
