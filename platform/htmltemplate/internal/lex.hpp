#pragma once

// The lexer: splits a template source into text and the tokens of its actions. Comments and
// trim markers are handled here; the parser never sees them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web::htmltemplate::internal {

enum class Tok : std::uint8_t {
  kError,       // text holds the message; always the last token
  kEOF,
  kText,        // template text outside actions
  kLeftDelim,   // {{ (a left trim marker is part of it)
  kRightDelim,  // }} (a right trim marker is part of it)
  kSpace,       // white space inside an action
  kBool,        // true, false
  kChar,        // a printable ASCII character the lexer has no token for (also ',')
  kCharConst,   // 'x'
  kNumber,
  kString,      // "..." (value holds the unquoted text)
  kRawString,   // `...` (value holds the text without CR)
  kIdentifier,  // a builtin name
  kField,       // .Name
  kVariable,    // $ or $name
  kDot,         // .
  kPipe,        // |
  kLeftParen,
  kRightParen,
  kDeclare,     // :=
  kAssign,      // =
  // Keywords.
  kBlock, kBreak, kContinue, kDefine, kElse, kEnd, kIf, kNil, kRange, kTemplate, kWith,
};

struct Token {
  Tok type = Tok::kEOF;
  std::string_view text;  // the token's source text (the message for kError)
  int line = 1;           // 1-based line where the token starts
  int col = 0;            // byte column in that line
  std::string value;      // unquoted value of strings; error message
};

// Lexes all of `input`. The result ends with kEOF, or with kError at the first lexical error.
std::vector<Token> Lex(std::string_view input);

// How a token is named in "unexpected ..." messages: `"#"`, `<if>`, `end of input`.
std::string TokenText(const Token& t);

}  // namespace web::htmltemplate::internal
