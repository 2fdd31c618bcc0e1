#pragma once

// The executor: runs an analysed tree against data and streams the output.

#include "platform/base/result.hpp"
#include "platform/htmltemplate/htmltemplate.hpp"
#include "platform/htmltemplate/internal/ast.hpp"
#include "platform/htmltemplate/value.hpp"

#include <string_view>

namespace web::htmltemplate::internal {

// Nested {{template}} calls past this are an execution error. Control structures do not count;
// how deep they and the calls may stack up together is bounded by the stack they use
// (stack.hpp).
inline constexpr int kMaxTemplateDepth = 1000;

// Output goes through `write(ctx, bytes)` in chunks of about this size.
inline constexpr std::size_t kOutputChunk = 4096;

// Executes `tree` (which must have a body) with dot = `data`. Callees are looked up in `set`.
// On an execution error the output written before it stays written and the error reads
// `template: <name>:<line>:<col>: at <node>: <message>`.
Error Execute(const Set& set, const Tree& tree, const Value& data, WriteFn write, void* ctx);

}  // namespace web::htmltemplate::internal
