#pragma once

// The parser: turns one file's source into its named trees.

#include "platform/base/result.hpp"
#include "platform/htmltemplate/internal/ast.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace web::htmltemplate::internal {

// The deepest nesting of parenthesised pipelines and of control structures the parser accepts.
inline constexpr int kMaxParenDepth = 100;
inline constexpr int kMaxControlDepth = 1000;

// Parses `content` as the file `fileName`: the file's own template (named `fileName`, its
// top-level content) and every {{define}} and {{block}}, one tree per name, two definitions of
// one name merged by the empty-body rule. On error `value` is
// empty and the error reads `template: <fileName>:<line>: <message>`.
Result<std::vector<std::unique_ptr<Tree>>> ParseFile(std::string_view fileName, std::string_view content);

}  // namespace web::htmltemplate::internal
