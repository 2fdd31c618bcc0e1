/*
 * Holds the builtin functions behind a fixed table, plus the comparison and escaping routines they
 * share. LookupBuiltin turns a name into a table index, BuiltinAt turns that index into a row, and
 * the row's function reads its arguments from a span and answers through `out` or `err`. The
 * ordering builtins are derived from ValuesLess and ValuesEqual, so a change to either changes
 * several of them. The html, js and urlquery routines work on text and are wrapped twice: as
 * builtins that join their arguments, and as chain functions that take one value.
 */
#include "platform/htmltemplate/internal/funcs.hpp"

#include "platform/base/ascii.hpp"
#include "platform/htmltemplate/internal/printf.hpp"
#include "platform/htmltemplate/internal/utf8.hpp"

#include <cstdio>

namespace web::htmltemplate::internal {
namespace {

// Comparison groups: values are ordered or matched by content only within one group. Lists, maps,
// records, times and absent values all land in kOther, which ValuesEqual sorts out further and
// ValuesLess rejects.
enum class Class { kBool, kInt, kFloat, kText, kOther };

Class classOf(const Value& v) {
  switch (v.ValueType()) {
    case Type::kBool: return Class::kBool;
    case Type::kInt: return Class::kInt;
    case Type::kFloat: return Class::kFloat;
    case Type::kText: return Class::kText;
    default: return Class::kOther;
  }
}

// Type names in index and slice messages.
std::string indexTypeName(const Value& v) {
  if (v.IsText()) return "text";
  return std::string(TypeName(v));
}

bool builtinNot(std::span<const Value> args, Value& out, std::string&) {
  out = Value::Bool(!Truth(args[0]));
  return true;
}

// Text length is counted in bytes, so a two-byte UTF-8 character such as "é" has length 2.
bool builtinLen(std::span<const Value> args, Value& out, std::string& err) {
  const Value& v = args[0];
  switch (v.ValueType()) {
    case Type::kText: out = Value::Int(static_cast<std::int64_t>(v.AsText().size())); return true;
    case Type::kList: out = Value::Int(static_cast<std::int64_t>(v.ListSize())); return true;
    case Type::kMap: out = Value::Int(static_cast<std::int64_t>(v.AsMap().size())); return true;
    case Type::kAbsent: err = "len of absent value"; return false;
    default: err = "len of value of type " + std::string(TypeName(v)); return false;
  }
}

// An int index into something of length `len` (`cap` for slices). Sets err on failure.
bool intIndex(const Value& idx, std::size_t cap, bool allowEnd, std::size_t& out, std::string& err,
              std::string_view what) {
  // Tested before the type check so that an absent index gets its own message instead of a type
  // mismatch.
  if (idx.IsAbsent()) {
    err = "cannot index with an absent value";
    return false;
  }
  if (idx.ValueType() != Type::kInt) {
    err = "cannot index " + std::string(what) + " with type " + indexTypeName(idx);
    return false;
  }
  const std::int64_t i = idx.AsInt();
  // The sign is tested first so that the casts to unsigned keep the value. With `cap` 3, index 3
  // passes only when allowEnd is set, as a slice bound may sit just past the last element; 4 fails
  // either way.
  if (i < 0 || static_cast<std::uint64_t>(i) > cap || (!allowEnd && static_cast<std::uint64_t>(i) == cap)) {
    err = "index out of range: " + std::to_string(i);
    return false;
  }
  out = static_cast<std::size_t>(i);
  return true;
}

// Applies the indexes from left to right, each to the result of the one before: a map {"a": [10,
// 20]} with indexes "a" and 1 gives the list, then 20. With no index at all the first argument
// comes back unchanged.
bool builtinIndex(std::span<const Value> args, Value& out, std::string& err) {
  Value v = args[0];
  // Needed besides the check in the loop, which does not run when no index is given.
  if (v.IsAbsent()) {
    err = "index of absent value";
    return false;
  }
  for (std::size_t k = 1; k < args.size(); ++k) {
    // Reached when an earlier step produced an absent value, for example a missing map key
    // followed by another index.
    if (v.IsAbsent()) {
      err = "index of absent value";
      return false;
    }
    const Value& idx = args[k];
    std::size_t i = 0;
    switch (v.ValueType()) {
      case Type::kList:
        if (!intIndex(idx, v.ListSize(), false, i, err, "list")) return false;
        v = v.ListAt(i);
        break;
      case Type::kText:
        if (!intIndex(idx, v.AsText().size(), false, i, err, "text")) return false;
        // Indexing text yields the byte as an int from 0 to 255, not a one-character text; without
        // the unsigned cast, bytes from 0x80 up could come out negative.
        v = Value::Int(static_cast<unsigned char>(v.AsText()[i]));
        break;
      case Type::kMap: {
        if (idx.IsAbsent()) {
          err = "cannot index with an absent value";
          return false;
        }
        if (!idx.IsText()) {
          err = "map key must be text";
          return false;
        }
        Value found;
        // A missing key is not an error: the result becomes an absent value, which fails only if
        // another index follows.
        if (!v.AsMap().Find(idx.AsText(), found)) found = Value();
        v = found;
        break;
      }
      default:
        err = "cannot index value of type " + std::string(TypeName(v));
        return false;
    }
  }
  out = v;
  return true;
}

// Takes up to three bounds. A third is accepted for lists only, and is checked without affecting
// the result, which runs from the first bound up to but not including the second.
bool builtinSlice(std::span<const Value> args, Value& out, std::string& err) {
  const Value& v = args[0];
  const std::size_t nIdx = args.size() - 1;
  if (nIdx > 3) {
    err = "too many slice indexes: " + std::to_string(nIdx);
    return false;
  }
  std::size_t len = 0;
  switch (v.ValueType()) {
    case Type::kAbsent: err = "slice of absent value"; return false;
    case Type::kText:
      if (nIdx == 3) {
        err = "cannot 3-index slice a text";
        return false;
      }
      len = v.AsText().size();
      break;
    case Type::kList: len = v.ListSize(); break;
    default: err = "cannot slice value of type " + std::string(TypeName(v)); return false;
  }
  // Omitted bounds keep these defaults: slicing "abcd" with 1 alone uses 1 and 4 and gives "bcd",
  // while 1 and 3 give "bc".
  std::size_t idx[3] = {0, len, len};
  for (std::size_t k = 0; k < nIdx; ++k) {
    if (!intIndex(args[k + 1], len, true, idx[k], err, "slice")) return false;
  }
  // intIndex has checked each bound against the length but not against the others, so the order is
  // settled here before Slice is called.
  if (idx[0] > idx[1]) {
    err = "invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]);
    return false;
  }
  if (nIdx == 3 && idx[1] > idx[2]) {
    err = "invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]);
    return false;
  }
  out = v.Slice(idx[0], idx[1]);
  return true;
}

bool builtinPrint(std::span<const Value> args, Value& out, std::string&) {
  std::string s;
  AppendPrintArgs(args, s);
  out = Value::OwnedText(std::move(s));
  return true;
}

bool builtinPrintln(std::span<const Value> args, Value& out, std::string&) {
  std::string s;
  // Unlike print, this puts a space between all neighbours, texts included, and ends with a
  // newline.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) s.push_back(' ');
    AppendPrintForm(args[i], s);
  }
  s.push_back('\n');
  out = Value::OwnedText(std::move(s));
  return true;
}

bool builtinPrintf(std::span<const Value> args, Value& out, std::string& err) {
  if (!args[0].IsText()) {
    err = "format must be text, got " + PrintForm(args[0]);
    return false;
  }
  std::string s;
  // Only the format's type can make this builtin fail; from here on it reports success whatever
  // the remaining arguments are.
  AppendPrintf(args[0].AsText(), args.subspan(1), s);
  out = Value::OwnedText(std::move(s));
  return true;
}

// Compares the first argument with each later one and is true if one of them matches, so `eq 3 1
// 3` is true.
bool builtinEq(std::span<const Value> args, Value& out, std::string& err) {
  // The table admits a single argument so that this message is given instead of the general count
  // error.
  if (args.size() < 2) {
    err = "missing argument for comparison";
    return false;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    bool eq = false;
    // Arguments are tried in order and the first match ends the loop, so `eq 1 1 "x"` is true
    // while `eq 1 "x" 1` fails on the type mismatch.
    if (!ValuesEqual(args[0], args[i], eq, err)) return false;
    if (eq) {
      out = Value::Bool(true);
      return true;
    }
  }
  out = Value::Bool(false);
  return true;
}

bool builtinNe(std::span<const Value> args, Value& out, std::string& err) {
  bool eq = false;
  if (!ValuesEqual(args[0], args[1], eq, err)) return false;
  out = Value::Bool(!eq);
  return true;
}

bool builtinLt(std::span<const Value> args, Value& out, std::string& err) {
  bool lt = false;
  if (!ValuesLess(args[0], args[1], lt, err)) return false;
  out = Value::Bool(lt);
  return true;
}

bool builtinLe(std::span<const Value> args, Value& out, std::string& err) {
  bool lt = false, eq = false;
  if (!ValuesLess(args[0], args[1], lt, err)) return false;
  // Equality is tested only when "less" was false. Values that cannot be ordered have already
  // failed in ValuesLess, so le on two records is an error even though eq accepts them.
  if (!lt && !ValuesEqual(args[0], args[1], eq, err)) return false;
  out = Value::Bool(lt || eq);
  return true;
}

bool builtinGt(std::span<const Value> args, Value& out, std::string& err) {
  // `out` serves as scratch space for the le result and is then overwritten with its negation; on
  // failure it is left untouched.
  if (!builtinLe(args, out, err)) return false;
  out = Value::Bool(!out.AsBool());
  return true;
}

bool builtinGe(std::span<const Value> args, Value& out, std::string& err) {
  if (!builtinLt(args, out, err)) return false;
  out = Value::Bool(!out.AsBool());
  return true;
}

template <void (*Escape)(std::string_view, std::string&)>
bool escaping(std::span<const Value> args, Value& out, std::string&) {
  std::string joined;
  std::string_view text;
  // A single text is escaped straight from the argument, without a copy. Otherwise `text` views
  // `joined`, which therefore has to stay alive and unchanged until Escape returns.
  if (args.size() == 1 && args[0].IsText()) {
    text = args[0].AsText();
  } else {
    AppendPrintArgs(args, joined);
    text = joined;
  }
  std::string s;
  Escape(text, s);
  out = Value::OwnedText(std::move(s));
  return true;
}

// Row order matters: kBuiltinAnd and kBuiltinOr are the positions of the first two rows. The
// minimum counts matter too, since the functions read args[0], and the two-argument ones args[1],
// without checking the span's size.
constexpr Builtin kBuiltins[] = {
    {"and", 1, -1, nullptr},
    {"or", 1, -1, nullptr},
    {"not", 1, 1, builtinNot},
    {"len", 1, 1, builtinLen},
    {"index", 1, -1, builtinIndex},
    {"slice", 1, -1, builtinSlice},
    {"print", 0, -1, builtinPrint},
    {"println", 0, -1, builtinPrintln},
    {"printf", 1, -1, builtinPrintf},
    {"eq", 1, -1, builtinEq},
    {"ne", 2, 2, builtinNe},
    {"lt", 2, 2, builtinLt},
    {"le", 2, 2, builtinLe},
    {"gt", 2, 2, builtinGt},
    {"ge", 2, 2, builtinGe},
    {"html", 0, -1, escaping<AppendHtmlBuiltin>},
    {"js", 0, -1, escaping<AppendJsBuiltin>},
    {"urlquery", 0, -1, escaping<AppendUrlqueryBuiltin>},
};

// Appends to `out` without clearing it. Values that are not text are first turned into their print
// form, so the escaper sees the characters that would be printed.
template <void (*Escape)(std::string_view, std::string&)>
void escapeValue(const Value& in, std::string& out) {
  if (in.IsText()) return Escape(in.AsText(), out);
  std::string s;
  AppendPrintForm(in, s);
  Escape(s, out);
}

}  // namespace

int LookupBuiltin(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kBuiltins)); ++i) {
    if (kBuiltins[i].name == name) return i;
  }
  return -1;
}

// Does no range check, so the -1 that LookupBuiltin returns for an unknown name must be handled
// before calling this.
const Builtin& BuiltinAt(int index) { return kBuiltins[index]; }

void AppendPrintArgs(std::span<const Value> args, std::string& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // For the arguments 1, 2, "a", 3 this gives "1 2a3": only the first pair has no text in it.
    if (i > 0 && !args[i - 1].IsText() && !args[i].IsText()) out.push_back(' ');
    AppendPrintForm(args[i], out);
  }
}

// Copies unchanged runs in one go: `last` is where the pending run starts. For "a<b" the loop
// appends "a" and "&lt;" at index 1, sets `last` to 2, and the final append adds "b".
void AppendHtmlBuiltin(std::string_view s, std::string& out) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      // A NUL byte is replaced by U+FFFD, written here as its three UTF-8 bytes.
      case '\0': rep = "\xEF\xBF\xBD"; break;
      default: continue;
    }
    out.append(s, last, i - last);
    out.append(rep);
    last = i + 1;
  }
  out.append(s, last);
}

void AppendUrlqueryBuiltin(std::string_view s, std::string& out) {
  for (char c : s) {
    // Unsigned, so that the shift and mask below give table indexes from 0 to 15: 0x2F splits into
    // 2 and F and becomes "%2F". Multi-byte characters are encoded byte by byte, "é" as "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    if (IsAlnum(b) || b == '-' || b == '_' || b == '.' || b == '~') {
      out.push_back(c);
    } else if (b == ' ') {
      // A space becomes "+", which stays unambiguous because a literal plus sign takes the branch
      // below and becomes "%2B".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[b >> 4]);
      out.push_back(kUpperHexDigits[b & 0xF]);
    }
  }
}

void AppendJsBuiltin(std::string_view s, std::string& out) {
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Advanced before the switch because its `continue` statements go straight to the next round
      // of the outer loop, whose header has no increment.
      ++i;
      switch (b) {
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '"': out += "\\\""; continue;
        // Written as a Unicode escape so that no raw "<" reaches the output, where "</script>"
        // would end a script element.
        case '<': out += "\\u003C"; continue;
        case '>': out += "\\u003E"; continue;
        case '&': out += "\\u0026"; continue;
        case '=': out += "\\u003D"; continue;
        default: break;
      }
      if (b < 0x20) {
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(b));
        out += buf;
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    std::size_t len = 0;
    const char32_t r = DecodeRune(s, i, len);
    if (IsPrintable(r)) {
      // Copies the source bytes instead of encoding the decoded character again.
      out.append(s, i, len);
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    }
    i += len;
  }
}

void HtmlBuiltinEscape(const Value& in, std::string& out) { escapeValue<AppendHtmlBuiltin>(in, out); }
void UrlqueryBuiltinEscape(const Value& in, std::string& out) { escapeValue<AppendUrlqueryBuiltin>(in, out); }
void JsBuiltinEscape(const Value& in, std::string& out) { escapeValue<AppendJsBuiltin>(in, out); }

// `eq` is meaningful only when the function returns true. An int and a float are of different
// groups, so comparing 1 with 1.0 is an error, not a conversion.
bool ValuesEqual(const Value& a, const Value& b, bool& eq, std::string& err) {
  const Class ca = classOf(a), cb = classOf(b);
  eq = false;
  if (ca != cb) {
    // An absent value can be compared with anything: it equals only another absent value and never
    // causes a type error.
    if (a.IsAbsent() || b.IsAbsent()) return true;
    err = "incompatible types for comparison";
    return false;
  }
  switch (ca) {
    case Class::kBool: eq = a.AsBool() == b.AsBool(); return true;
    case Class::kInt: eq = a.AsInt() == b.AsInt(); return true;
    case Class::kFloat: eq = a.AsFloat() == b.AsFloat(); return true;
    case Class::kText: eq = a.AsText() == b.AsText(); return true;
    case Class::kOther: break;
  }
  if (a.IsAbsent() || b.IsAbsent()) {
    eq = a.IsAbsent() && b.IsAbsent();
    return true;
  }
  if (a.ValueType() != b.ValueType()) {
    err = "incompatible types for comparison";
    return false;
  }
  switch (a.ValueType()) {
    case Type::kRecord: {
      // Records must share the same type object, compared by address; two separate types with
      // identical fields do not match.
      if (&a.AsRecordType() != &b.AsRecordType()) {
        err = "incompatible types for comparison";
        return false;
      }
      for (std::size_t i = 0; i < a.FieldCount(); ++i) {
        bool fieldEq = false;
        if (!ValuesEqual(a.FieldAt(i), b.FieldAt(i), fieldEq, err)) return false;
        // The first difference settles the answer, so a later field that cannot be compared, such
        // as a list, causes an error only if the fields before it are equal.
        if (!fieldEq) return true;
      }
      eq = true;
      return true;
    }
    case Type::kTime:
      // Both the time and the zone have to match, so one instant expressed in two zones compares
      // unequal.
      eq = a.AsTime() == b.AsTime() && a.Zone() == b.Zone();
      return true;
    default:
      err = "non-comparable type";
      return false;
  }
}

// Stricter than ValuesEqual: an absent operand is an error here, and bools are rejected because
// they have no order.
bool ValuesLess(const Value& a, const Value& b, bool& lt, std::string& err) {
  const Class ca = classOf(a), cb = classOf(b);
  lt = false;
  if (ca == Class::kOther || cb == Class::kOther) {
    err = "invalid type for comparison";
    return false;
  }
  if (ca != cb) {
    err = "incompatible types for comparison";
    return false;
  }
  switch (ca) {
    case Class::kInt: lt = a.AsInt() < b.AsInt(); return true;
    case Class::kFloat: lt = a.AsFloat() < b.AsFloat(); return true;
    // Text is ordered by byte value, not by number or language: "10" comes before "9", and "Z"
    // before "a".
    case Class::kText: lt = a.AsText() < b.AsText(); return true;
    default: err = "invalid type for comparison"; return false;
  }
}

}  // namespace web::htmltemplate::internal
