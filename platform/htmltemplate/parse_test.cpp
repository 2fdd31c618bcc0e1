/*
 * Checks ParseFile from both sides: the exact message for sources it must refuse, and the shape of
 * the tree for one it must accept. Sources are passed as strings under the file name f.html, which
 * the messages repeat. The nesting limits are tested through the parser's own constants, and the
 * accepted tree is also printed back with NodeText and copied with CloneTree.
 */
#include "platform/htmltemplate/internal/parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web::htmltemplate::internal {
namespace {

TEST(Parse, LoadErrorsNameFileLineAndCause) {
  struct Case {
    const char* source;
    // Begins with the line number, so a case checks the reported position along with the cause.
    std::string want;  // after "template: f.html:"
  };
  // Some results depend on where a token or scope ends. In {{3-}} the 3 is complete, so the
  // message names "-" alone. \400 is octal for 256, which does not fit in a byte. The else part of
  // a range is outside its loop, and so is a block's body even when the block stands inside one,
  // hence the refused continue and break. An action left open is reported at its own line, but a
  // missing {{end}} at the line where the input stops, 3 in that case.
  const Case cases[] = {
      // Lexical errors.
      {"x\n{{.a", "2: action not closed"},
      {"{{/* x", "1: comment not closed"},
      {"{{/* x */ }}", "1: comment must end right at the closing delimiter"},
      {"{{\"abc\n\"}}", "1: string constant not terminated"},
      {"{{`abc}}", "1: raw string constant not terminated"},
      {"{{'a}}", "1: character constant not terminated"},
      {"{{'ab'}}", "1: malformed character constant: 'ab'"},
      {"{{'\\\"'}}", "1: malformed character constant: '\\\"'"},
      {"{{\"\\q\"}}", "1: invalid escape in string constant"},
      {"{{\"\\400\"}}", "1: invalid escape in string constant"},
      {"{{\"\\uD800\"}}", "1: invalid escape in string constant"},
      {"{{3k}}", "1: malformed number \"3k\""},
      {"{{0x}}", "1: malformed number \"0x\""},
      {"{{1.2.3}}", "1: malformed number \"1.2.3\""},
      {"{{3-}}", "1: malformed number \"-\""},
      {"{{1__0}}", "1: malformed number \"1__0\""},
      {"{{.A#}}", "1: unexpected character U+0023 '#' after name"},
      {"{{$x+1}}", "1: unexpected character U+002B '+' after name"},
      {"{{\x01}}", "1: character U+0001 not allowed in an action"},
      {"{{\xC3\xA9}}", "1: character U+00E9 not allowed in an action"},
      {"{{1 : 1}}", "1: \":\" must be followed by \"=\""},
      {"{{)}}", "1: unexpected \")\""},
      {"{{(1}}", "1: unclosed \"(\" in action"},
      // Syntax errors.
      {"{{foo 1}}", "1: function \"foo\" is not defined"},
      {"{{call .}}", "1: function \"call\" is not defined"},
      {"{{$x}}", "1: variable \"$x\" is not defined"},
      {"{{with $y := 1}}{{end}}{{$y}}", "1: variable \"$y\" is not defined"},
      {"{{define \"t\"}}{{$}}{{$z}}{{end}}", "1: variable \"$z\" is not defined"},
      {"{{break}}", "1: {{break}} outside {{range}}"},
      {"{{range .}}{{else}}{{continue}}{{end}}", "1: {{continue}} outside {{range}}"},
      {"{{range .}}{{define \"x\"}}{{end}}", "1: {{define}} is only allowed at the top level"},
      {"{{range .}}{{block \"b\" .}}{{break}}{{end}}{{end}}", "1: {{break}} outside {{range}}"},
      {"{{. | \"a\"}}", "1: pipeline stage 2 is a constant and cannot take an argument"},
      {"{{len . | .}}", "1: pipeline stage 2 is a constant and cannot take an argument"},
      {"{{\"a\".X}}", "1: a field cannot follow the constant \"a\""},
      {"{{}}", "1: missing value for command"},
      {"{{if}}{{end}}", "1: missing value for if"},
      {"{{with}}{{end}}", "1: missing value for with"},
      {"{{range}}{{end}}", "1: missing value for range"},
      {"{{()}}", "1: missing value for parenthesized pipeline"},
      {"{{range $a, $b, $c := .}}{{end}}", "1: too many declarations in range"},
      {"{{if $a, $b := .}}{{end}}", "1: too many declarations in if"},
      {"{{range $a, 3}}{{end}}", "1: range can only declare variables"},
      {"{{#}}", "1: unexpected \"#\" in command"},
      {"{{len(.)}}", "1: unexpected \"(\" in operand"},
      {"{{end}}", "1: unexpected {{end}}"},
      {"{{else}}", "1: unexpected {{else}}"},
      {"a\n{{if .}}\nb", "3: unexpected end of input"},
      {"{{template .X}}", "1: template name must be a string constant"},
      {"{{block \"b\"}}{{end}}", "1: missing value for block clause"},
      {"{{define \"a\"}}1{{end}}\n{{define \"a\"}}2{{end}}", "2: template \"a\" is defined twice in this file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto [trees, err] = ParseFile("f.html", c.source);
    // The whole message is compared, so rewording an error in the lexer or parser means changing
    // its case here.
    EXPECT_EQ(err.Text(), "template: f.html:" + c.want);
    // A failed parse must hand back no trees, not even those completed before the error: in the
    // last case the first "a" is well formed, yet it is not returned.
    EXPECT_TRUE(trees.empty());
  }
}

TEST(Parse, ParenthesesNestUpToTheLimit) {
  // Wraps the constant 1 in `depth` pairs of parentheses; nested(2) is {{((1))}}.
  auto nested = [](int depth) {
    return "{{" + std::string(static_cast<std::size_t>(depth), '(') + "1" +
           std::string(static_cast<std::size_t>(depth), ')') + "}}";
  };
  // Tests both sides of the boundary: exactly kMaxParenDepth pairs parse, one more fails.
  EXPECT_FALSE(ParseFile("f.html", nested(kMaxParenDepth)).err);
  // The expected text spells out 100, so it has to follow if the limit in the message changes.
  EXPECT_NE(ParseFile("f.html", nested(kMaxParenDepth + 1)).err.Text().find("nested more than 100 deep"),
            std::string::npos);
  std::string ifs;
  // The <= opens one level more than the limit. None of the ifs is closed, so the depth check must
  // fire at an opening, before the parser can complain about the end of input.
  for (int i = 0; i <= kMaxControlDepth; ++i) ifs += "{{if 1}}";
  EXPECT_NE(ParseFile("f.html", ifs).err.Text().find("nested more than"), std::string::npos);
}

TEST(Parse, TreesKeepSourceForMessages) {
  auto [trees, err] = ParseFile("f.html", "a\n{{- if .X -}}\n{{.Y | printf \"%s\"}}{{end}}");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(trees.size(), 1u);
  // This and the references below point into `trees`, which has to outlive them.
  const ListNode& root = *trees[0]->root;
  ASSERT_EQ(root.nodes.size(), 2u);
  EXPECT_EQ(static_cast<const TextNode&>(*root.nodes[0]).text, "a");
  const auto& branch = static_cast<const BranchNode&>(*root.nodes[1]);
  EXPECT_EQ(branch.line, 2);
  ASSERT_EQ(branch.list->nodes.size(), 1u);
  const auto& action = static_cast<const ActionNode&>(*branch.list->nodes[0]);
  EXPECT_EQ(action.line, 3);
  EXPECT_EQ(action.source, "{{.Y | printf \"%s\"}}");
  ASSERT_EQ(action.pipe->cmds.size(), 2u);
  const auto& last = *action.pipe->cmds.back();
  // static_cast does not check the node's type, so it is asserted before the cast to
  // IdentifierNode.
  ASSERT_EQ(last.args[0]->type, NodeType::kIdentifier);
  EXPECT_EQ(static_cast<const IdentifierNode&>(*last.args[0]).name, "printf");
  // The text is rebuilt from the tree, so the trim markers are gone while the pipeline reads as
  // written.
  EXPECT_EQ(NodeText(branch), "{{if .X}}{{.Y | printf \"%s\"}}{{end}}");

  // The copy must be deep: changing its text node may not show in the original, whose text is
  // compared again after the write.
  std::unique_ptr<Tree> copy = CloneTree(*trees[0]);
  static_cast<TextNode&>(*copy->root->nodes[0]).text = "b";
  EXPECT_EQ(static_cast<const TextNode&>(*root.nodes[0]).text, "a");
  EXPECT_EQ(NodeText(*copy->root), "b{{if .X}}{{.Y | printf \"%s\"}}{{end}}");
}

}  // namespace
}  // namespace web::htmltemplate::internal
