#include "platform/htmltemplate/internal/escape.hpp"

#include "platform/htmltemplate/internal/context.hpp"
#include "platform/htmltemplate/internal/escapers.hpp"
#include "platform/htmltemplate/internal/funcs.hpp"
#include "platform/htmltemplate/internal/set_access.hpp"
#include "platform/htmltemplate/internal/stack.hpp"
#include "platform/htmltemplate/internal/transition.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace web::htmltemplate::internal {
namespace {

// Nested analyses of distinct (template, context) pairs; only contexts that keep growing (open
// `${` in a recursive template) get anywhere near this.
constexpr int kMaxDepth = 200;
constexpr const char* kTooDeep = "control structures and template calls nested too deeply to analyse";

std::string derivedName(std::string_view name, const Context& c) {
  if (IsInitial(c)) return std::string(name);
  std::string n(name);
  n += '\0';
  n += ToString(c);
  return n;
}

// What the analysis decided for one action.
struct ActionEdit {
  std::vector<EscapeFn> chain;
  enum class Pipe : std::uint8_t { kKeep, kDropLast, kToPrint } pipe = Pipe::kKeep;
};

// The copy of one template analysed for one start context, with the analysis' decisions kept
// beside it until the whole entry has succeeded.
struct Work {
  std::string name;  // the template it copies
  std::unique_ptr<Tree> tree;
  std::unordered_map<TextNode*, std::string> texts;
  std::unordered_map<ActionNode*, ActionEdit> actions;
  std::unordered_map<TemplateNode*, std::string> calls;
};

struct RangeJumps {
  std::vector<std::pair<Context, int>> breaks;  // context and line of each {{break}}
  std::vector<std::pair<Context, int>> continues;
};

// The identifier a command calls, or null.
const IdentifierNode* calledIdentifier(const CommandNode& cmd) {
  if (cmd.args.empty() || cmd.args[0]->type != NodeType::kIdentifier) return nullptr;
  return static_cast<const IdentifierNode*>(cmd.args[0].get());
}

bool isPredefined(std::string_view name) { return name == "html" || name == "urlquery"; }

// Chain functions whose work the builtin `name` also does.
bool equivalentToBuiltin(std::string_view name, EscapeFn f) {
  if (name == "html") return f == kHTMLEscaper || f == kAttrEscaper || f == kRCDATAEscaper;
  return f == kURLQueryEscaper || f == kURLNormalizer;
}

class Escaper {
 public:
  Escaper(Set& set, std::string_view entry) : set_(set), entry_(entry) {}

  Error Run() {
    Context c = EscapeTree(Context{}, entry_, 0, nullptr);
    if (c.state == State::kError) return Fail(c);
    if (c.state != State::kText) {
      Context e = ErrorContext(Concat({"template ends in a non-text context: ", ToString(c)}));
      e.errTemplate = entry_;
      return Fail(e);
    }
    Commit();
    return {};
  }

 private:
  // Everything an attempt may add, so that a failed or trial attempt can be undone.
  struct Snapshot {
    std::map<std::string, Context> output;
    std::set<std::string> works;
  };

  Error Fail(const Context& c) const {
    std::string text = Concat({"template: escaping \"", entry_, "\": "});
    if (!c.errTemplate.empty()) {
      text += c.errTemplate;
      if (c.errLine > 0) text += Concat({":", std::to_string(c.errLine)});
      text += ": ";
    }
    text += c.err;
    return Error(std::move(text));
  }

  Context ErrorAt(std::string msg, int line) const {
    Context e = ErrorContext(std::move(msg));
    e.errTemplate = current_ != nullptr ? current_->name : entry_;
    e.errLine = line;
    return e;
  }

  // Join, with a new error placed at `line`.
  Context JoinAt(const Context& a, const Context& b, const char* nodeName, int line) const {
    Context j = Join(a, b, nodeName);
    if (j.state == State::kError && a.state != State::kError && b.state != State::kError) {
      j.errTemplate = current_ != nullptr ? current_->name : entry_;
      j.errLine = line;
    }
    return j;
  }

  Snapshot Take() const {
    Snapshot s;
    s.output = output_;
    for (const auto& [name, w] : works_) s.works.insert(name);
    return s;
  }

  void Restore(Snapshot s) {
    output_ = std::move(s.output);
    for (auto it = works_.begin(); it != works_.end();) {
      it = s.works.contains(it->first) ? std::next(it) : works_.erase(it);
    }
  }

  // The end context of template `name` started in `c`, analysing it if this entry has not yet.
  Context EscapeTree(const Context& c, const std::string& name, int line, std::string* dnameOut) {
    const std::string dname = derivedName(name, c);
    if (dnameOut != nullptr) *dnameOut = dname;
    if (!called_.empty()) called_.back().insert(dname);
    if (auto it = output_.find(dname); it != output_.end()) return it->second;
    const Tree* t = set_.Source(name);
    if (t == nullptr) return ErrorAt(Concat({"no such template \"", name, "\""}), line);
    if (t->root == nullptr) return ErrorAt(Concat({"template \"", name, "\" has no body"}), line);
    if (stack_.Exhausted()) return ErrorAt(kTooDeep, line);
    if (depth_ >= kMaxDepth) {
      return ErrorAt(Concat({"template calls nested more than ", std::to_string(kMaxDepth), " deep"}), line);
    }
    ++depth_;
    Context out = ComputeOutCtx(c, name, dname);
    --depth_;
    return out;
  }

  // A template that calls itself is first assumed to end where it starts; if it does not, the
  // end found is assumed in a second attempt.
  Context ComputeOutCtx(const Context& c, const std::string& name, const std::string& dname) {
    auto [c1, ok] = EscapeTemplateBody(c, c, name, dname);
    if (!ok && c1.state != State::kError) {
      auto [c2, ok2] = EscapeTemplateBody(c, c1, name, dname);
      if (ok2) {
        c1 = std::move(c2);
        ok = true;
      }
    }
    if (!ok && c1.state != State::kError) {
      Context e = ErrorContext(Concat({"cannot determine the context at the end of template \"", name, "\""}));
      e.errTemplate = name;
      return e;
    }
    if (ok) output_[dname] = c1;
    return c1;
  }

  std::pair<Context, bool> EscapeTemplateBody(const Context& start, const Context& assumed, const std::string& name,
                                              const std::string& dname) {
    Snapshot snap = Take();
    output_[dname] = assumed;
    auto work = std::make_unique<Work>();
    work->name = name;
    work->tree = CloneTree(*set_.Source(name));
    work->tree->name = dname;
    Work* w = work.get();
    works_[dname] = std::move(work);

    called_.emplace_back();
    Work* saved = current_;
    current_ = w;
    Context c1 = EscapeList(start, w->tree->root.get());
    current_ = saved;
    std::set<std::string> called = std::move(called_.back());
    called_.pop_back();

    const bool ok = c1.state != State::kError && (!called.contains(dname) || c1 == assumed);
    if (ok) {
      if (!called_.empty()) called_.back().insert(called.begin(), called.end());
    } else {
      Restore(std::move(snap));
    }
    return {std::move(c1), ok};
  }

  Context EscapeList(Context c, ListNode* list) {
    if (list == nullptr) return c;
    for (auto& n : list->nodes) {
      c = EscapeNode(c, n.get());
      if (c.state == State::kDead || c.state == State::kError) break;
    }
    return c;
  }

  Context EscapeNode(const Context& c, Node* n) {
    switch (n->type) {
      case NodeType::kList: return EscapeList(c, static_cast<ListNode*>(n));
      case NodeType::kText: return EscapeTextNode(c, static_cast<TextNode*>(n));
      case NodeType::kAction: return EscapeAction(c, static_cast<ActionNode*>(n));
      case NodeType::kIf: return EscapeBranch(c, static_cast<BranchNode*>(n), "if");
      case NodeType::kWith: return EscapeBranch(c, static_cast<BranchNode*>(n), "with");
      case NodeType::kRange: return EscapeBranch(c, static_cast<BranchNode*>(n), "range");
      case NodeType::kBreak:
      case NodeType::kContinue: {
        if (!ranges_.empty()) {
          auto& jumps = n->type == NodeType::kBreak ? ranges_.back().breaks : ranges_.back().continues;
          jumps.emplace_back(c, n->line);
        }
        Context dead;
        dead.state = State::kDead;
        return dead;
      }
      case NodeType::kTemplate: return EscapeCall(c, static_cast<TemplateNode*>(n));
      default: return c;
    }
  }

  Context EscapeTextNode(const Context& c, TextNode* n) {
    TextResult r = EscapeText(c, n->text);
    if (r.context.state == State::kError) {
      const auto newlines = std::count(n->text.begin(), n->text.begin() + static_cast<std::ptrdiff_t>(r.errorOffset), '\n');
      return ErrorAt(std::move(r.context.err), n->line + static_cast<int>(newlines));
    }
    if (r.changed && dry_ == 0) current_->texts[n] = std::move(r.text);
    return std::move(r.context);
  }

  Context ScriptSchemeError(const ActionNode& n) const {
    return ErrorAt(Concat({n.source, " appears in a URL whose scheme, written in the template, runs script or carries a "
                                     "document (javascript:, vbscript:, data:); a browser decodes such a URL before "
                                     "it runs it, so no escaping keeps the value inert"}),
                   n.line);
  }

  // Appends the chain for an action in the (nudged) context `c` to `s`; returns the context
  // after the action. `attrEscaperImplied` is set when the attribute escaper is left out because
  // the chain's output is already safe inside quotes.
  Context AppendChain(Context c, const ActionNode* n, std::vector<EscapeFn>& s, bool& attrEscaperImplied) {
    switch (c.state) {
      case State::kURL:
      case State::kCSSDqStr:
      case State::kCSSSqStr:
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL: {
        const bool cssStr = c.state == State::kCSSDqStr || c.state == State::kCSSSqStr;
        switch (c.urlPart) {
          case UrlPart::kNone:
          case UrlPart::kValueAtStart:
            s.push_back(kURLFilter);
            s.push_back(cssStr ? kCSSEscaper : kURLNormalizer);
            if (c.state == State::kURL) c.urlPart = UrlPart::kValueAtStart;
            break;
          case UrlPart::kPreQuery:
            s.push_back(cssStr ? kCSSEscaper : kURLNormalizer);
            break;
          case UrlPart::kQueryOrFrag:
            s.push_back(kURLQueryEscaper);
            break;
          case UrlPart::kUnknown:
            return ErrorAt(Concat({n->source, " appears where the URL part (path or query) is ambiguous"}), n->line);
          case UrlPart::kScriptScheme:
            return ScriptSchemeError(*n);
        }
        break;
      }
      case State::kJS:
        s.push_back(kJSValueEscaper);
        c.jsCtx = JsCtx::kDivOp;  // a value was written: `{{.}} / 2` divides
        break;
      case State::kJSDqStr:
      case State::kJSSqStr: s.push_back(kJSStrEscaper); break;
      case State::kJSTmplLit: s.push_back(kJSTmplLitEscaper); break;
      case State::kJSRegexp: s.push_back(kJSRegexpEscaper); break;
      case State::kCSS: s.push_back(kCSSValueFilter); break;
      case State::kText: s.push_back(kHTMLEscaper); break;
      case State::kRCDATA: s.push_back(kRCDATAEscaper); break;
      case State::kAttr:
      case State::kMetaContent: break;
      case State::kMetaContentURL: s.push_back(kURLFilter); break;
      case State::kAttrName:
      case State::kTag:
        c.state = State::kAttrName;
        // A name from the data must not make the value that follows one of an animation's values.
        s.push_back(c.element == Element::kAnimation ? kAnimAttrNameFilter : kAttrNameFilter);
        break;
      case State::kSrcset: s.push_back(kSrcsetEscaper); break;
      case State::kAnimValue:
        if (c.urlPart == UrlPart::kScriptScheme) return ScriptSchemeError(*n);
        s.push_back(kAnimValueFilter);
        // Where the value may still start (or continue) a scheme, a `:` after it is refused.
        if (c.urlPart == UrlPart::kNone || c.urlPart == UrlPart::kUnknown) c.urlPart = UrlPart::kValueAtStart;
        break;
      case State::kSrcdoc: {
        // Escaped for the document inside first, then for the attribute that holds it.
        bool innerImplied = false;
        Context inner = AppendChain(Nudge(c.doc.front()), n, s, innerImplied);
        if (inner.state == State::kError) return inner;
        c.doc.front() = std::move(inner);
        break;
      }
      case State::kError:
      case State::kDead: return c;
      default:  // the comment states
        s.push_back(kCommentEscaper);
        break;
    }
    switch (c.delim) {
      case Delim::kNone: break;
      case Delim::kUnquoted: s.push_back(kNoSpaceEscaper); break;
      default: {
        // These already escape every quote and `&`.
        const EscapeFn last = s.empty() ? nullptr : s.back();
        if (last != kJSStrEscaper && last != kJSTmplLitEscaper && last != kJSRegexpEscaper && last != kCSSEscaper &&
            last != kCommentEscaper) {
          s.push_back(kAttrEscaper);
        } else {
          attrEscaperImplied = true;
        }
        break;
      }
    }
    return c;
  }

  Context EscapeAction(Context c, ActionNode* n) {
    if (n->pipe == nullptr || !n->pipe->decl.empty()) return c;  // a variable, nothing written
    c = Nudge(c);
    auto& cmds = n->pipe->cmds;
    for (std::size_t pos = 0; pos < cmds.size(); ++pos) {
      const IdentifierNode* id = calledIdentifier(*cmds[pos]);
      if (id == nullptr || !isPredefined(id->name)) continue;
      if (pos + 1 < cmds.size() || (c.state == State::kAttr && c.delim == Delim::kUnquoted && id->name == "html")) {
        return ErrorAt(Concat({"\"", id->name, "\" is not allowed at this position of a pipeline"}), n->line);
      }
    }

    if (c.state == State::kError || c.state == State::kDead) return c;
    std::vector<EscapeFn> s;
    bool attrEscaperImplied = false;
    c = AppendChain(std::move(c), n, s, attrEscaperImplied);
    if (c.state == State::kError) return c;

    ActionEdit edit;
    // A trailing html or urlquery takes the place of the chain functions doing its work.
    if (!cmds.empty()) {
      const IdentifierNode* id = calledIdentifier(*cmds.back());
      if (id != nullptr && isPredefined(id->name)) {
        const EscapeFn builtin = id->name == "html" ? &HtmlBuiltinEscape : &UrlqueryBuiltinEscape;
        // A trailing html stands for the implied attribute escaper: it would find nothing left
        // to escape, so it goes (`onclick="f('{{. | html}}')"` shows O'Reilly, not &#39;).
        bool merged = attrEscaperImplied && id->name == "html";
        for (EscapeFn& f : s) {
          if (equivalentToBuiltin(id->name, f)) {
            f = builtin;
            merged = true;
          }
        }
        if (merged) edit.pipe = cmds.size() == 1 ? ActionEdit::Pipe::kToPrint : ActionEdit::Pipe::kDropLast;
      }
    }
    edit.chain = std::move(s);
    if (dry_ == 0) current_->actions[n] = std::move(edit);
    return c;
  }

  Context EscapeBranch(const Context& c, BranchNode* n, const char* nodeName) {
    if (stack_.Exhausted()) return ErrorAt(kTooDeep, n->line);
    const bool isRange = n->type == NodeType::kRange;
    if (isRange) ranges_.emplace_back();
    Context c0 = EscapeList(c, n->list.get());
    if (isRange) {
      RangeJumps jumps = std::move(ranges_.back());
      ranges_.pop_back();
      const Context bodyEnd = c0;
      if (c0.state != State::kError) c0 = JoinJumps(std::move(c0), jumps);
      if (c0.state == State::kError) return c0;

      // The body may run again: from where it ended it must get back to the same place. This
      // pass only learns contexts; the chains of the first pass stay. When the first pass
      // ended where it began, the second would repeat it exactly, so its result is known
      // (and nested loops are not analysed again and again, twice more per level).
      Context c1;
      RangeJumps again;
      if (c0 == c) {
        c1 = bodyEnd;
        again = jumps;
      } else {
        Snapshot snap = Take();
        ++dry_;
        ranges_.emplace_back();
        called_.emplace_back();
        c1 = EscapeList(c0, n->list.get());
        called_.pop_back();
        again = std::move(ranges_.back());
        ranges_.pop_back();
        --dry_;
        Restore(std::move(snap));
      }
      c0 = JoinAt(c0, c1, nodeName, n->line);
      if (c0.state == State::kError) {
        c0.err = Concat({"when the {{range}} body repeats: ", c0.err});
        return c0;
      }
      c0 = JoinJumps(std::move(c0), again);
      if (c0.state == State::kError) return c0;
    }
    // Every branch starts where the structure does; they join as if each {{else if}} were an
    // {{if}} nested in the else branch before it.
    std::vector<Context> elseIfs;
    elseIfs.reserve(n->elseIfs.size());
    for (const auto& e : n->elseIfs) elseIfs.push_back(EscapeList(c, e->list.get()));
    Context c1 = n->elseList != nullptr ? EscapeList(c, n->elseList.get()) : c;
    for (std::size_t i = elseIfs.size(); i-- > 0;) c1 = JoinAt(elseIfs[i], c1, nodeName, n->elseIfs[i]->line);
    return JoinAt(c0, c1, nodeName, n->line);
  }

  Context JoinJumps(Context c0, const RangeJumps& jumps) const {
    for (const auto& [b, line] : jumps.breaks) {
      c0 = JoinAt(c0, b, "range", line);
      if (c0.state == State::kError) {
        c0.err = Concat({"at {{break}}: ", c0.err});
        return c0;
      }
    }
    for (const auto& [b, line] : jumps.continues) {
      c0 = JoinAt(c0, b, "range", line);
      if (c0.state == State::kError) {
        c0.err = Concat({"at {{continue}}: ", c0.err});
        return c0;
      }
    }
    return c0;
  }

  Context EscapeCall(const Context& c, TemplateNode* n) {
    std::string dname;
    Context out = EscapeTree(c, n->name, n->line, &dname);
    if (out.state != State::kError && dname != n->name && dry_ == 0) current_->calls[n] = dname;
    return out;
  }

  // Writes the decisions into the trees and puts the trees in the set.
  void Commit() {
    for (auto& [dname, w] : works_) {
      for (auto& [node, text] : w->texts) node->text = std::move(text);
      for (auto& [node, call] : w->calls) {
        node->name = std::move(call);
        node->derived = true;
      }
      for (auto& [node, edit] : w->actions) {
        node->chain = std::move(edit.chain);
        auto& cmds = node->pipe->cmds;
        if (edit.pipe == ActionEdit::Pipe::kDropLast) {
          cmds.pop_back();
        } else if (edit.pipe == ActionEdit::Pipe::kToPrint) {
          // {{html .A .B}} becomes {{print .A .B}} with the builtin in the chain.
          auto& head = cmds.front()->args.front();
          head = std::make_unique<IdentifierNode>(head->line, head->col, "print");
        }
      }
      if (dname == w->name) {
        set_.SetAnalysed(dname, std::move(w->tree));
      } else {
        set_.AddDerived(dname, std::move(w->tree));
      }
    }
    works_.clear();
  }

  internal::SetWriter set_;
  std::string entry_;
  std::map<std::string, Context> output_;  // end context per derived name (or the assumption)
  std::map<std::string, std::unique_ptr<Work>> works_;
  std::vector<std::set<std::string>> called_;  // derived names called, per open attempt
  std::vector<RangeJumps> ranges_;
  Work* current_ = nullptr;
  int dry_ = 0;
  int depth_ = 0;
  StackGauge stack_;
};

}  // namespace

Error EscapeEntry(Set& set, std::string_view name) {
  const Tree* t = internal::SetReader(set).Source(name);
  if (t == nullptr || t->root == nullptr) return {};
  Escaper e(set, name);
  return e.Run();
}

}  // namespace web::htmltemplate::internal
