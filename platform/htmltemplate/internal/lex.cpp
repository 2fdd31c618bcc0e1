/*
 * Splits template source into a flat token vector in one forward pass. LexText copies literal text
 * up to the next "{{", then hands over to LexComment or LexInsideAction, which return once the
 * closing delimiter is consumed. These methods share the cursor `pos_` and the flag `done_`; each
 * piece of input is turned into tokens through Emit, which also works out line and column. The
 * first error goes into the vector as a token and ends the run, so the result finishes with either
 * an end-of-input token or an error token.
 */
#include "platform/htmltemplate/internal/lex.hpp"

#include "platform/base/ascii.hpp"
#include "platform/htmltemplate/internal/quote.hpp"
#include "platform/htmltemplate/internal/utf8.hpp"

#include <cstdio>

namespace web::htmltemplate::internal {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The bytes of identifiers and of the words that keywords and numbers are read from.
bool isWordByte(char c) { return c == '_' || IsAlnum(c); }

std::string codePointName(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// Decodes one escape sequence of a string or character constant; `s[i]` is the backslash.
// `quote` is the constant's delimiter. Returns false on a malformed escape.
bool unescape(std::string_view s, std::size_t& i, char quote, std::string& out) {
  if (i + 1 >= s.size()) return false;
  const char c = s[i + 1];
  // The cursor moves past the backslash and the letter before the rest is validated, so after a
  // failure `i` no longer marks the start of the escape.
  i += 2;
  switch (c) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case '\'':
    case '"':
      // Only the constant's own delimiter may be escaped: \' is malformed inside double quotes,
      // and \" inside a character constant.
      if (c != quote) return false;
      out.push_back(c);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      char32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (!IsHex(s[i + k])) return false;
        // At most eight hex digits are read, which fill the 32 bits of `v` exactly, so this cannot
        // overflow.
        v = v * 16 + static_cast<char32_t>(HexValue(s[i + k]));
      }
      i += n;
      if (c == 'x') {
        out.push_back(static_cast<char>(v));
        return true;
      }
      // Rejects values above the Unicode range and the surrogates D800 to DFFF, which are not
      // characters by themselves.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, v);
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        // An octal escape has exactly three digits, the first of which is already in `c`: \101
        // gives 1*64 + 0*8 + 1 = 65, the letter A.
        if (i + 2 > s.size()) return false;
        unsigned v = static_cast<unsigned>(c - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          if (s[i + k] < '0' || s[i + k] > '7') return false;
          v = v * 8 + static_cast<unsigned>(s[i + k] - '0');
        }
        // Three octal digits can reach 511, but the result has to fit one byte: \377 is 255 and
        // passes, \400 is 256 and fails.
        if (v > 255) return false;
        i += 2;
        out.push_back(static_cast<char>(v));
        return true;
      }
      return false;
  }
}

Tok keyword(std::string_view w) {
  static constexpr struct {
    std::string_view word;
    Tok tok;
  } kWords[] = {
      {"block", Tok::kBlock}, {"break", Tok::kBreak}, {"continue", Tok::kContinue},
      {"define", Tok::kDefine}, {"else", Tok::kElse}, {"end", Tok::kEnd}, {"if", Tok::kIf},
      {"nil", Tok::kNil}, {"range", Tok::kRange}, {"template", Tok::kTemplate},
      {"with", Tok::kWith}, {"true", Tok::kBool}, {"false", Tok::kBool},
  };
  // The whole word has to match, so "ranges" is an ordinary identifier. Both "true" and "false"
  // become kBool and are told apart by the token's text.
  for (const auto& k : kWords) {
    if (k.word == w) return k.tok;
  }
  return Tok::kIdentifier;
}

// Single use: Run moves the token vector out, and the position state is never reset.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Token> Run() {
    while (!done_) LexText();
    return std::move(toks_);
  }

 private:
  void Emit(Tok type, std::size_t start, std::size_t end, std::string value = {}) {
    Token t;
    t.type = type;
    t.text = in_.substr(start, end - start);
    t.line = LineAt(start);
    t.col = static_cast<int>(start - lineStart_);
    t.value = std::move(value);
    toks_.push_back(std::move(t));
  }

  // Line of position `pos`; positions are asked for in increasing order.
  int LineAt(std::size_t pos) {
    // Resumes where the previous call stopped, so newline counting costs one pass over the input
    // in total.
    for (; scanned_ < pos; ++scanned_) {
      if (in_[scanned_] == '\n') {
        ++line_;
        lineStart_ = scanned_ + 1;
      }
    }
    return line_;
  }

  void Fail(std::size_t at, std::string msg) {
    Token t;
    t.type = Tok::kError;
    t.line = LineAt(at);
    t.col = static_cast<int>(at - lineStart_);
    t.value = std::move(msg);
    toks_.push_back(std::move(t));
    // Setting the flag stops the loops in Run and LexInsideAction. Helpers that fail simply
    // return, and their callers rely on this flag to notice.
    done_ = true;
  }

  bool HasRightTrim(std::size_t p) const {
    // A right trim marker is one white space character, a minus and the delimiter. The space is
    // required, so in `{{x -}}` the marker begins at the space after x.
    return p + 1 < in_.size() && isSpace(in_[p]) && in_[p + 1] == '-' &&
           in_.substr(p + 2).starts_with(kRightDelim);
  }
  // Whether a right delimiter starts at p; sets trim when it carries a trim marker.
  bool AtRightDelim(std::size_t p, bool& trim) const {
    trim = HasRightTrim(p);
    return trim || in_.substr(p).starts_with(kRightDelim);
  }

  std::size_t SkipSpace(std::size_t p) const {
    while (p < in_.size() && isSpace(in_[p])) ++p;
    return p;
  }

  void LexText() {
    const std::size_t x = in_.find(kLeftDelim, pos_);
    if (x == std::string_view::npos) {
      // Text tokens are never empty: input that ends right after an action yields only the end
      // token.
      if (pos_ < in_.size()) Emit(Tok::kText, pos_, in_.size());
      Emit(Tok::kEOF, in_.size(), in_.size());
      done_ = true;
      return;
    }
    const std::size_t after = x + kLeftDelim.size();
    // The minus counts as a trim marker only when white space follows it, which keeps `{{-3}}` an
    // action holding the number -3.
    const bool leftTrim = after + 1 < in_.size() && in_[after] == '-' && isSpace(in_[after + 1]);
    std::size_t textEnd = x;
    if (leftTrim) {
      while (textEnd > pos_ && isSpace(in_[textEnd - 1])) --textEnd;
    }
    if (textEnd > pos_) Emit(Tok::kText, pos_, textEnd);
    // Skips the minus and one white space character; any further white space is lexed inside the
    // action.
    const std::size_t inner = after + (leftTrim ? 2 : 0);
    // Comments are recognised only directly after the delimiter and its trim marker. They yield no
    // tokens, so the text on either side becomes separate text tokens.
    if (in_.substr(inner).starts_with("/*")) {
      LexComment(x, inner + 2);
      return;
    }
    Emit(Tok::kLeftDelim, x, inner);
    pos_ = inner;
    LexInsideAction();
  }

  void LexComment(std::size_t start, std::size_t body) {
    const std::size_t end = in_.find("*/", body);
    if (end == std::string_view::npos) return Fail(start, "comment not closed");
    std::size_t p = end + 2;
    bool trim = false;
    if (!AtRightDelim(p, trim)) return Fail(start, "comment must end right at the closing delimiter");
    p += (trim ? 2 : 0) + kRightDelim.size();
    pos_ = trim ? SkipSpace(p) : p;
  }

  void LexInsideAction() {
    int parenDepth = 0;
    const std::size_t actionStart = pos_;
    while (!done_) {
      bool trim = false;
      // Tested before white space and numbers, because a trim marker starts with a space and
      // contains a minus that would otherwise be read as a token.
      if (AtRightDelim(pos_, trim)) {
        if (parenDepth > 0) return Fail(pos_, "unclosed \"(\" in action");
        const std::size_t start = pos_;
        pos_ += (trim ? 2 : 0) + kRightDelim.size();
        Emit(Tok::kRightDelim, start, pos_);
        // The white space after a trimming delimiter is skipped here, so LexText never sees it and
        // it belongs to no token.
        if (trim) pos_ = SkipSpace(pos_);
        return;
      }
      if (pos_ >= in_.size()) return Fail(actionStart, "action not closed");
      const std::size_t start = pos_;
      const char c = in_[pos_];
      if (isSpace(c)) {
        // Stops before the white space of a right trim marker, which belongs to the delimiter.
        std::size_t p = start;
        while (p < in_.size() && isSpace(in_[p]) && !HasRightTrim(p)) ++p;
        pos_ = p;
        // Never empty: had the marker begun at `start`, the delimiter test above would have taken
        // it. In `{{x  -}}` the first space becomes this token and the second belongs to the
        // delimiter.
        Emit(Tok::kSpace, start, p);
        continue;
      }
      switch (c) {
        case '=':
          ++pos_;
          Emit(Tok::kAssign, start, pos_);
          continue;
        case ':':
          if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '=') {
            return Fail(start, "\":\" must be followed by \"=\"");
          }
          pos_ += 2;
          Emit(Tok::kDeclare, start, pos_);
          continue;
        case '|':
          ++pos_;
          Emit(Tok::kPipe, start, pos_);
          continue;
        case '"': LexQuote(); continue;
        case '`': LexRawQuote(); continue;
        case '\'': LexChar(); continue;
        case '$': LexFieldOrVariable(Tok::kVariable); continue;
        case '(':
          ++pos_;
          ++parenDepth;
          Emit(Tok::kLeftParen, start, pos_);
          continue;
        case ')':
          ++pos_;
          // The depth is checked as soon as it drops, so ")(" fails at its first character
          // although the counts balance.
          if (--parenDepth < 0) return Fail(start, "unexpected \")\"");
          Emit(Tok::kRightParen, start, pos_);
          continue;
        default: break;
      }
      // A dot followed by a digit starts a number such as ".5"; any other dot starts a field or is
      // the lone dot.
      if (c == '.' && !(pos_ + 1 < in_.size() && IsDigit(in_[pos_ + 1]))) {
        LexFieldOrVariable(Tok::kField);
        continue;
      }
      if (c == '.' || c == '+' || c == '-' || IsDigit(c)) {
        LexNumber();
        continue;
      }
      if (isWordByte(c)) {
        LexIdentifier();
        continue;
      }
      const auto uc = static_cast<unsigned char>(c);
      // Other visible ASCII, such as a comma, passes through as a one-byte token for the consumer
      // to judge. Control and non-ASCII bytes fall through to the error.
      if (uc >= 0x21 && uc < 0x7F) {
        ++pos_;
        Emit(Tok::kChar, start, pos_);
        continue;
      }
      std::size_t len = 0;
      const char32_t cp = DecodeRune(in_, pos_, len);
      return Fail(start, "character " + codePointName(cp) + " not allowed in an action");
    }
  }

  // After a name: white space, '.', ',', '|', ':', '(', ')', the end or a right delimiter.
  bool AtTerminator(std::size_t p) const {
    if (p >= in_.size()) return true;
    const char c = in_[p];
    if (isSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == '(' || c == ')') return true;
    return in_.substr(p).starts_with(kRightDelim);
  }

  bool CheckTerminator(std::size_t p) {
    // Names must end at a listed terminator. "=" is not one, so `$x=1` fails while `$x =1` and
    // `$x:=1` are split into tokens.
    if (AtTerminator(p)) return true;
    std::size_t len = 0;
    const char32_t cp = DecodeRune(in_, p, len);
    std::string msg = "unexpected character " + codePointName(cp) + " '";
    msg.append(in_.substr(p, len));
    msg += "' after name";
    Fail(p, std::move(msg));
    return false;
  }

  void LexIdentifier() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && isWordByte(in_[pos_])) ++pos_;
    if (!CheckTerminator(pos_)) return;
    Emit(keyword(in_.substr(start, pos_ - start)), start, pos_);
  }

  void LexFieldOrVariable(Tok type) {
    // Steps over the leading "." or "$", which stays part of the token's text.
    const std::size_t start = pos_++;
    // With no name following, "$" is still a variable token but "." becomes kDot. As a dot is also
    // a terminator, `$x.A.B` gives the variable `$x` and the fields `.A` and `.B`.
    if (AtTerminator(pos_)) {
      Emit(type == Tok::kVariable ? Tok::kVariable : Tok::kDot, start, pos_);
      return;
    }
    while (pos_ < in_.size() && isWordByte(in_[pos_])) ++pos_;
    if (!CheckTerminator(pos_)) return;
    Emit(type, start, pos_);
  }

  void LexNumber() {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    if (in_[p] == '+' || in_[p] == '-') ++p;
    // `digits` is the set that `run` accepts. The lambda captures it by reference, so the
    // assignments below change what later calls consume.
    std::string_view digits = "0123456789_";
    bool hex = false;
    if (p + 1 < in_.size() && in_[p] == '0') {
      const char b = in_[p + 1];
      if (b == 'x' || b == 'X') { p += 2; digits = "0123456789abcdefABCDEF_"; hex = true; }
      else if (b == 'o' || b == 'O') { p += 2; digits = "01234567_"; }
      else if (b == 'b' || b == 'B') { p += 2; digits = "01_"; }
    }
    auto run = [&] { while (p < in_.size() && digits.find(in_[p]) != std::string_view::npos) ++p; };
    run();
    if (p < in_.size() && in_[p] == '.') {
      ++p;
      run();
    }
    // In hexadecimal "e" is a digit and has already been consumed by `run`, so an exponent is
    // looked for only in the other bases.
    if (p < in_.size() && !hex && (in_[p] == 'e' || in_[p] == 'E')) {
      ++p;
      if (p < in_.size() && (in_[p] == '+' || in_[p] == '-')) ++p;
      digits = "0123456789_";
      run();
    }
    const std::string_view scanned = in_.substr(start, p - start);
    // Checks shape only and converts nothing. A lone "+" has no digit and fails, and so does a
    // number that runs into more word characters or a dot, such as "1.2.3" or "12ab".
    if (scanned.find_first_of("0123456789") == std::string_view::npos ||
        (p < in_.size() && (isWordByte(in_[p]) || in_[p] == '.'))) {
      while (p < in_.size() && (isWordByte(in_[p]) || in_[p] == '.')) ++p;
      return Fail(start, "malformed number \"" + std::string(in_.substr(start, p - start)) + "\"");
    }
    pos_ = p;
    Emit(Tok::kNumber, start, pos_);
  }

  void LexQuote() {
    const std::size_t start = pos_++;
    std::string value;
    while (true) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') return Fail(start, "string constant not terminated");
      const char c = in_[pos_];
      if (c == '"') break;
      if (c == '\\') {
        if (pos_ + 1 >= in_.size() || in_[pos_ + 1] == '\n') {
          return Fail(start, "string constant not terminated");
        }
        // Decodes through a copy of the cursor, because a failed escape moves it and the search
        // below has to start from the backslash.
        std::size_t i = pos_;
        if (!unescape(in_, i, '"', value)) {
          // Find the end of the constant first, so that an unterminated one says so.
          std::size_t q = pos_ + 2;
          while (q < in_.size() && in_[q] != '"' && in_[q] != '\n') q += in_[q] == '\\' ? 2 : 1;
          if (q >= in_.size() || in_[q] == '\n') return Fail(start, "string constant not terminated");
          return Fail(start, "invalid escape in string constant");
        }
        pos_ = i;
        continue;
      }
      value.push_back(c);
      ++pos_;
    }
    ++pos_;
    // The token's text keeps the quotes and escapes as written; `value` holds the decoded content.
    Emit(Tok::kString, start, pos_, std::move(value));
  }

  void LexRawQuote() {
    const std::size_t start = pos_++;
    const std::size_t end = in_.find('`', pos_);
    if (end == std::string_view::npos) return Fail(start, "raw string constant not terminated");
    std::string value;
    for (std::size_t i = pos_; i < end; ++i) {
      // Carriage returns are dropped, so CRLF and LF sources give the same value. Backslashes and
      // newlines are kept as they are.
      if (in_[i] != '\r') value.push_back(in_[i]);
    }
    pos_ = end + 1;
    Emit(Tok::kRawString, start, pos_, std::move(value));
  }

  void LexChar() {
    // First finds the closing quote, stepping over escaped characters, and only then decodes what
    // lies between the quotes.
    const std::size_t start = pos_++;
    while (true) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') return Fail(start, "character constant not terminated");
      const char c = in_[pos_];
      if (c == '\\') {
        if (pos_ + 1 >= in_.size() || in_[pos_ + 1] == '\n') {
          return Fail(start, "character constant not terminated");
        }
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == '\'') break;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    const std::string_view body = text.substr(1, text.size() - 2);
    std::string decoded;
    bool ok = !body.empty();
    if (ok && body[0] == '\\') {
      std::size_t i = 0;
      // The single escape has to use up the whole body, so '\n' is accepted but '\nx' is
      // malformed.
      ok = unescape(body, i, '\'', decoded) && i == body.size();
      if (ok) {
        std::size_t len = 0;
        const char32_t cp = body[1] == 'x' || (body[1] >= '0' && body[1] <= '7')
                                ? static_cast<unsigned char>(decoded[0])
                                : DecodeRune(decoded, 0, len);
        Emit(Tok::kCharConst, start, pos_, std::to_string(static_cast<std::uint32_t>(cp)));
        return;
      }
    } else if (ok) {
      std::size_t len = 0;
      const char32_t cp = DecodeRune(body, 0, len);
      // Exactly one character is allowed: in 'ab' the decoded length is 1 but the body has 2
      // bytes, so it is malformed. The token's value is the code point in decimal, "97" for 'a'.
      ok = len == body.size();
      if (ok) {
        Emit(Tok::kCharConst, start, pos_, std::to_string(static_cast<std::uint32_t>(cp)));
        return;
      }
    }
    Fail(start, "malformed character constant: " + std::string(text));
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<Token> toks_;
  bool done_ = false;
  int line_ = 1;
  std::size_t lineStart_ = 0;
  // Everything before this offset has been searched for newlines; `line_` and `lineStart_`
  // describe the line at this point and change only together with it.
  std::size_t scanned_ = 0;
};

}  // namespace

std::vector<Token> Lex(std::string_view input) { return Lexer(input).Run(); }

// Describes a token for messages: errors give their own message, keywords appear in angle brackets
// such as `<range>`, and other tokens are quoted.
std::string TokenText(const Token& t) {
  switch (t.type) {
    case Tok::kEOF: return "end of input";
    case Tok::kError: return t.value;
    case Tok::kBlock: case Tok::kBreak: case Tok::kContinue: case Tok::kDefine:
    case Tok::kElse: case Tok::kEnd: case Tok::kIf: case Tok::kNil: case Tok::kRange:
    case Tok::kTemplate: case Tok::kWith:
    {
      std::string out(1, '<');
      out.append(t.text);
      out.push_back('>');
      return out;
    }
    default: break;
  }
  std::string out;
  // Only the first 10 bytes are shown and "..." marks the cut, so a long run of template text
  // cannot flood a message.
  AppendQuoted(t.text.size() > 10 ? t.text.substr(0, 10) : t.text, out, false);
  if (t.text.size() > 10) out += "...";
  return out;
}

}  // namespace web::htmltemplate::internal
