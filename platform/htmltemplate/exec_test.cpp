/*
 * Runs the template engine end to end: a template source and a data value go in, and the resulting
 * output or error text is compared with what is expected. The table tests go through renderSource,
 * which loads one source into a fresh Set, calls Analyse and then Render, in that order, and
 * returns the output, load error and execution error separately. The streaming and concurrency
 * tests drive the Set themselves, with a sink that can refuse writes or with several threads. The
 * sample articles live in one static vector that the record values point into. The last part sends
 * two record types with the same field names in different order through one template.
 */
#include "platform/htmltemplate/htmltemplate.hpp"

#include "platform/htmltemplate/internal/exec.hpp"

#include "platform/htmltemplate/testing/article_record.hpp"
#include "platform/htmltemplate/testing/string_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace web::htmltemplate::internal {
namespace {

using namespace std::chrono;

// ---- data builders ----

Value text(std::string s) { return Value::OwnedText(std::move(s)); }
// Builds text already marked as HTML. V12 uses it to show that eq compares contents across kinds:
// the plain "a" equals html("a").
Value html(std::string s) { return Value::OwnedTrusted(Kind::kHTML, std::move(s)); }
// Gives a float even for whole numbers, and this shows in the output: in V18 1000000.0 prints as
// 1e+06 (its plus sign escaped), while 100000.0 prints in full.
Value num(double d) { return Value::Float(d); }
Value flag(bool b) { return Value::Bool(b); }
Value integer(std::int64_t i) { return Value::Int(i); }
Value list(std::vector<Value> v) { return Value::OwnedList(std::move(v)); }
// Entries may be given in any order, because range visits keys sorted by bytes: V9 passes b, a, B
// and expects B, a, b.
Value map(std::vector<Map::Entry> e) { return Value::OwnedMap(Map(std::move(e))); }
// The absent value. As the result of an action in a page it prints nothing, but print, or its
// place inside a printed list, gives <nil>.
const Value kNull;

// The vector is static and const, so its elements never move. The pointer taken in art() and the
// span taken in home() rely on this.
const std::vector<ArticleRecord>& articles() {
  // The first time is 08:05 UTC with an offset of one hour, so it prints as 09:05:00 +0100. The
  // second slug is split into two literals because "e" is a hex digit and would otherwise be read
  // as part of the \xBE escape.
  static const std::vector<ArticleRecord> articles{
      {12, "Vijesti <b>\"danas\"</b>", TrustedHtml("Prvi red<br>\nDrugi <i>red</i>"), "vijesti-danas",
       "https://example.com/a?x=1&y=2", 0, Time{sys_days{2024y / 3 / 7} + 8h + 5min, 1h}, "Prije 5 minuta.",
       "vevarazavuv"},
      {13, "Druga", TrustedHtml("x"), "\xC5\xBE" "ena", "javascript:alert(1)", 7,
       Time{sys_days{2024y / 3 / 7} + 8h, 0s}, "Prije 1 sati.", "vevarazavuv"},
  };
  return articles;
}

// Wraps a raw pointer together with the type descriptor that names its fields. Error messages take
// the name DisplayArticle from the record's type, not from the C++ struct.
Value art() { return Value::Record(&articles()[0], &kArticleRecordType); }
Value home() {
  return map({{"title", text("Pocetna")}, {"articles", Value::List(std::span<const ArticleRecord>(articles()), &kArticleRecordList)}});
}

// ---- rendering ----

struct Outcome {
  std::string out;
  std::string loadErr;
  std::string err;
};

// Uses a new Set on every call, so templates defined by one case cannot leak into the next. An
// Error converts to true when something failed, which is why each step is tested in an if.
Outcome renderSource(std::string_view source, const Value& data) {
  Outcome o;
  Set set;
  if (Error e = set.AddFile("test.html", source)) {
    // After a load failure nothing is rendered, so out and err stay empty and a caller can tell
    // the two kinds of error apart.
    o.loadErr = e.Text();
    return o;
  }
  set.Analyse();
  StringSink sink;
  if (Error e = Render(set, "test.html", data, sink)) o.err = e.Text();
  // Copied even when Render failed, so that tests can check what was written before the error.
  // V22, for example, expects "<p>" ahead of the unknown field.
  o.out = sink.out;
  return o;
}

// One row of the table. With both fragments null the render must succeed; in the rows below at
// most one of them is set, and if both were, loadPart would win because it is checked first.
struct Vector {
  const char* id;
  const char* source;
  Value data;
  std::string want;      // output (for an execution error: what was written before it)
  const char* errPart;   // fragment of the execution error, or null
  const char* loadPart;  // fragment of the load error, or null
};

TEST(LanguageVectors, RenderInHtmlText) {
  // Some rows worth tracing. V8 skips index 0 by continue, prints 1=b, and breaks at index 2
  // before printing. In V10 "and" yields its first false argument, 0, and "or" its first true one,
  // z. V5 keeps both spaces around the plain comment, giving "a  b", while the trimming comment
  // removes the spaces on its two sides, so c follows directly.
  const Vector vectors[] = {
      {"V1", "<h1>{{.title}}</h1>", home(), "<h1>Pocetna</h1>", nullptr, nullptr},
      {"V2",
       "<ul>{{range .articles}}<li><a href=\"/{{.ID}}/{{.Slug}}\">{{.Title}}</a> {{.FormatedCreatedAt}} "
       "({{.SourceName}})</li>{{end}}</ul>",
       home(),
       "<ul><li><a href=\"/12/vijesti-danas\">Vijesti &lt;b&gt;&#34;danas&#34;&lt;/b&gt;</a> Prije 5 minuta. "
       "(vevarazavuv)</li><li><a href=\"/13/%c5%beena\">Druga</a> Prije 1 sati. (vevarazavuv)</li></ul>",
       nullptr, nullptr},
      {"V3", "{{if .articles}}{{len .articles}} vijesti{{else}}Nema vijesti{{end}}", map({{"articles", list({})}}),
       "Nema vijesti", nullptr, nullptr},
      {"V4", "<p>\n  {{- .title -}}\n  </p>", home(), "<p>Pocetna</p>", nullptr, nullptr},
      {"V5", "a {{/* note */}} b {{- /* trimmed */ -}} c", kNull, "a  bc", nullptr, nullptr},
      {"V6", "{{\"b\" | printf \"%s-%s\" \"a\"}};{{. | len | printf \"%03d\"}}", text("abcd"), "a-b;004", nullptr,
       nullptr},
      {"V7", "{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 3}}{{end}}{{$x}}", kNull, "2", nullptr, nullptr},
      {"V8",
       "{{range $i, $v := .}}{{if eq $i 2}}{{break}}{{end}}{{if eq $i 0}}{{continue}}{{end}}{{$i}}={{$v}}{{end}}",
       list({text("a"), text("b"), text("c"), text("d")}), "1=b", nullptr, nullptr},
      {"V9", "{{range $k, $v := .}}{{$k}}={{$v}};{{end}}", map({{"b", text("<2>")}, {"a", text("1")}, {"B", text("x")}}),
       "B=x;a=1;b=&lt;2&gt;;", nullptr, nullptr},
      {"V10", "{{and 1 0 2}};{{or 0 \"\" \"z\"}};{{not .missing}};{{and .x .y.z}}", map({}), "0;z;true;", nullptr,
       nullptr},
      {"V11", "{{len .}};{{index . 1}};{{slice . 1 2}};{{index \"abc\" 1}};{{slice \"abcd\" 1 3}}",
       list({text("x"), text("y"), text("z")}), "3;y;[y];98;bc", nullptr, nullptr},
      {"V12",
       "{{eq 1 2 1}};{{eq \"a\" .S}};{{lt 1 2}};{{ge 2.5 2.5}};{{ne .missing \"a\"}};{{eq .missing nil}}",
       map({{"S", html("a")}}), "true;true;true;true;true;true", nullptr, nullptr},
      {"V13", "{{print 1 2 \"a\" \"b\" 3}};{{println 1 \"a\"}};{{print .missing}}", map({}), "1 2ab3;1 a\n;&lt;nil&gt;",
       nullptr, nullptr},
      {"V14",
       "[{{printf \"%5d;%-5s;%x;%X;%q;%v;%.2f;%08.3f;%t;%c\" 42 \"ab\" \"hi\" 255 \"a\\n\" 1.5 3.14159 -3.14159 "
       "true 65}}]",
       kNull, "[   42;ab   ;6869;FF;&#34;a\\n&#34;;1.5;3.14;-003.142;true;A]", nullptr, nullptr},
      {"V15", "{{printf \"%d %s\" \"x\"}};{{printf \"%d\" 1 2}};{{printf \"%v/%s\" .missing .missing}}", map({}),
       "%!d(string=x) %!s(MISSING);1%!(EXTRA int=2);&lt;nil&gt;/%!s(&lt;nil&gt;)", nullptr, nullptr},
      {"V16", "<p>[{{.missing}}][{{.missing.deeper}}][{{index . \"nope\"}}]</p>", map({{"a", text("b")}}), "<p>[][][]</p>",
       nullptr, nullptr},
      {"V17", "{{'a'}} {{1e3}} {{0x10}} {{017}} {{1_000}} {{-3}} {{.5}} {{1.0}}", kNull,
       "97 1000 16 15 1000 -3 0.5 1", nullptr, nullptr},
      {"V18", "{{index . 0}} {{index . 1}} {{index . 2}} {{index . 3}}",
       list({num(1000000.0), num(100000.0), num(0.0001), num(0.00001)}), "1e&#43;06 100000 0.0001 1e-05", nullptr, nullptr},
      {"V19", "{{block \"item\" .}}[{{.}}]{{end}}", text("v"), "[v]", nullptr, nullptr},
      {"V20", "{{define \"T\"}}<b>{{.}}</b>{{end}}{{template \"T\" .x}}{{template \"T\"}}", map({{"x", text("1")}}),
       "<b>1</b><b></b>", nullptr, nullptr},
      {"V21", "{{with .X}}[{{.}}]{{else}}none{{end}};{{if .A}}a{{else if .B}}b{{else}}c{{end}}",
       map({{"X", text("")}, {"A", flag(false)}, {"B", flag(true)}}), "none;b", nullptr, nullptr},
      {"V22", "<p>{{.Nope}}</p>", art(), "<p>", "no field \"Nope\" in type DisplayArticle", nullptr},
      {"V23", "{{index . 5}}", list({text("a")}), "", "error calling index: index out of range: 5", nullptr},
      {"V24", "{{eq 1 \"a\"}}", kNull, "", "error calling eq: incompatible types for comparison", nullptr},
      {"V25", "{{range .}}x{{end}}", text("abc"), "", "cannot range over abc", nullptr},
      {"V26", "{{foo 1}}", kNull, "", nullptr, "function \"foo\" is not defined"},
      {"V27", "{{if true}}{{$x := 1}}{{end}}{{$x}}", kNull, "", nullptr, "variable \"$x\" is not defined"},
      {"V28", "{{if .}}x", kNull, "", nullptr, "unexpected end of input"},
      {"V29", "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", kNull, "", nullptr,
       "template \"a\" is defined twice in this file"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.id);
    const Outcome o = renderSource(v.source, v.data);
    if (v.loadPart) {
      EXPECT_NE(o.loadErr.find(v.loadPart), std::string::npos) << o.loadErr;
      // rfind with position 0 tests for a prefix. A load error carries the line only, so a space
      // follows "1:"; an execution error has a column there, which is why the later check leaves
      // the space out.
      EXPECT_EQ(o.loadErr.rfind("template: test.html:1: ", 0), 0u) << o.loadErr;
      continue;
    }
    // An ASSERT leaves the whole test function, so an unexpected load error also stops the vectors
    // after it. Failed EXPECT checks let the loop go on.
    ASSERT_EQ(o.loadErr, "");
    EXPECT_EQ(o.out, v.want);
    if (v.errPart) {
      EXPECT_NE(o.err.find(v.errPart), std::string::npos) << o.err;
      EXPECT_EQ(o.err.rfind("template: test.html:1:", 0), 0u) << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
}

TEST(Execute, ControlStructuresAndVariables) {
  const Value ab = list({text("a"), text("b")});
  struct Case {
    const char* source;
    Value data;
    std::string want;
  };
  // Several rows fix scoping rules. Range with "=" writes the outer variables, so $i and $e end as
  // the last pair, 1 and b, while ":=" declares new ones. Inside a called template $ is the
  // argument of that call: "t" called with 5 prints 55, and the caller's $ is still d afterwards.
  // A variable set in an if condition is visible in its else branches too. Trusted HTML prints
  // unescaped by itself, but after printf "%s" it is ordinary text and gets escaped.
  const Case cases[] = {
      {"{{\"a\"}} \n\t {{- \"b\" -}} \r\n {{\"c\"}}|x {{-3}} {{- 4}}|{{\"}}\"}}}}", kNull, "abc|x -34|}}}}"},
      {"{{range $i, $e := .}}{{$x := $e}}{{$i}}{{$x}}{{end}}", ab, "0a1b"},
      {"{{range .e}}{{else}}empty{{end}}|{{range .x}}{{else}}none{{end}}", map({{"e", list({})}}), "empty|none"},
      {"{{range 3}}{{.}}{{end}}|{{range $v := 2}}{{$v}}{{end}}|{{range 0}}x{{else}}zero{{end}}", kNull,
       "012|01|zero"},
      {"{{$i := 9}}{{$e := 9}}{{range $i, $e = .}}{{end}}{{$i}}{{$e}}", ab, "1b"},
      {"{{range .}}{{with .}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}{{end}}", list({text("a"), text("b"), text("c")}),
       "a"},
      {"{{with .A}}a{{else with .B}}b={{.}}{{else}}c{{end}}", map({{"B", text("2")}}), "b=2"},
      {"{{if $x := .A}}{{$x}}{{else}}[{{$x}}]{{end}}", map({{"A", integer(0)}}), "[0]"},
      {"{{if $a := .A}}a{{else if $b := .B}}b{{else if .C}}c{{else}}[{{$a}}{{$b}}]{{end}}",
       map({{"A", integer(0)}, {"B", integer(0)}}), "[00]"},
      {"{{with .A}}a{{else with .B}}b={{.}}{{else with .C}}c={{.}}{{else}}none{{end}}", map({{"C", text("3")}}), "c=3"},
      {"{{define \"t\"}}{{$}}{{.}}{{end}}{{$v := 1}}{{template \"t\" 5}}{{$}}", text("d"), "55d"},
      {"{{$x := 1}}{{range .}}{{$x = .}}{{end}}{{$x}}", ab, "b"},
      {"{{(index .articles 1).Title}};{{$a := index .articles 0}}{{$a.ID}};{{with $h := .}}{{$h.title}}{{end}}",
       home(), "Druga;12;Pocetna"},
      {"{{.title | printf \"%s!\"}}{{\"x\" | print | printf \"<%s>\"}}", home(), "Pocetna!&lt;x&gt;"},
      {"{{or .missing .title | len}}", home(), "7"},
      {"{{if and .articles (not .missing)}}y{{end}}{{and 0 .missing.deep}}", home(), "y0"},
      {"{{index .articles 0 | eq (index .articles 0)}} {{eq (index .articles 0) (index .articles 1)}}", home(),
       "true false"},
      {"{{.Content}}|{{slice .Content 0 4}}|{{printf \"%s\" .Content}}|{{.CreatedAt}}", art(),
       "Prvi red<br>\nDrugi <i>red</i>|Prvi|Prvi red&lt;br&gt;\nDrugi &lt;i&gt;red&lt;/i&gt;|2024-03-07 09:05:00 "
       "&#43;0100 &#43;0100"},
      {"{{.}}", art(),
       "{12 Vijesti &lt;b&gt;&#34;danas&#34;&lt;/b&gt; Prvi red&lt;br&gt;\nDrugi &lt;i&gt;red&lt;/i&gt; "
       "vijesti-danas https://example.com/a?x=1&amp;y=2 0 2024-03-07 09:05:00 &#43;0100 &#43;0100 Prije 5 "
       "minuta. vevarazavuv}"},
      {"{{.}}", map({{"b", list({text("x"), kNull, num(1.5)})}, {"a", map({{"k", flag(true)}})}}),
       "map[a:map[k:true] b:[x &lt;nil&gt; 1.5]]"},
      {"{{js \"a'b<\\u2028\" 1 2}} {{urlquery \"a b&c/\"}}", kNull, "a\\&#39;b\\u003C\\u20281 2 a&#43;b%26c%2F"},
      // printf in a page, escaped as the context requires.
      {"{{printf \"%[2]d %[1]d\" 1 2}}|{{printf \"%x|%X|%b\" 1.5 1.5 1.5}}|{{printf \"%#.0f|%#g\" 1.5 1.5}}", kNull,
       "2 1|0x1.8p&#43;00|0X1.8P&#43;00|6755399441055744p-52|2.|1.50000"},
      {"{{printf \"%99999999d\" 1}}|{{printf \"%+v|%.2v|%05s\" 5 3.14159 \"ab\"}}", kNull,
       "%!(NOVERB)%!(EXTRA int=1)|5|3.1|   ab"},
      // html, js and urlquery of a missing value print its print form, <nil>.
      {"{{html .x}}|{{.x | html}}|{{js .x}}|{{urlquery .x}}", map({}), "&lt;nil&gt;|&lt;nil&gt;|\\u003Cnil\\u003E|%3Cnil%3E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Outcome o = renderSource(c.source, c.data);
    EXPECT_EQ(o.loadErr, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.want);
  }
}

// Compares the complete message: template name, line, column, failing node and reason. Lines count
// from 1 and columns from 0, so .Title in "x\n {{.Title 1}}" is at 2:3, after one space and two
// braces.
TEST(Execute, ErrorsNameTheTemplateLineAndNode) {
  struct Case {
    const char* source;
    Value data;
    std::string want;  // the whole error
  };
  // These errors appear at execution, not at load. That includes assigning to an undeclared
  // variable, although reading one is a load error (V27), and a constant one above the largest
  // 64-bit signed integer. The last row shows that an error inside a defined template names that
  // template, t, and not test.html.
  const Case cases[] = {
      {"x\n {{.Title 1}}", art(), "template: test.html:2:3: at <.Title>: field \"Title\" cannot take arguments"},
      {"{{1 | .title}}", home(), "template: test.html:1:6: at <.title>: key \"title\" cannot take arguments"},
      {"{{.title.x}}", home(), "template: test.html:1:2: at <.title.x>: no field \"x\" in type string"},
      {"{{$.articles.x}}", home(), "template: test.html:1:2: at <$.articles.x>: no field \"x\" in type list"},
      {"{{nil}}", kNull, "template: test.html:1:2: at <nil>: nil is not a command"},
      {"{{. 1}}", kNull, "template: test.html:1:2: at <.>: cannot give an argument to a non-function"},
      {"{{not 1 2}}", kNull,
       "template: test.html:1:2: at <not 1 2>: wrong number of arguments for not: want 1, got 2"},
      {"{{1 | and}}{{or}}", kNull,
       "template: test.html:1:13: at <or>: wrong number of arguments for or: want at least 1, got 0"},
      {"{{printf 1}}", kNull, "template: test.html:1:2: at <printf 1>: printf: format must be text, got 1"},
      {"{{eq 1}}", kNull, "template: test.html:1:2: at <eq 1>: error calling eq: missing argument for comparison"},
      {"{{lt true false}}", kNull,
       "template: test.html:1:2: at <lt true false>: error calling lt: invalid type for comparison"},
      {"{{eq . .}}", list({}), "template: test.html:1:2: at <eq . .>: error calling eq: non-comparable type"},
      {"{{len 3}}", kNull, "template: test.html:1:2: at <len 3>: error calling len: len of value of type int"},
      {"{{index .x 0}}", map({}),
       "template: test.html:1:2: at <index .x 0>: error calling index: index of absent value"},
      {"{{index . \"a\"}}", list({}),
       "template: test.html:1:2: at <index . \"a\">: error calling index: cannot index list with type text"},
      {"{{slice . 2 1}}", list({integer(1), integer(2)}),
       "template: test.html:1:2: at <slice . 2 1>: error calling slice: invalid slice index: 2 > 1"},
      {"{{slice . 0 3}}", list({integer(1), integer(2)}),
       "template: test.html:1:2: at <slice . 0 3>: error calling slice: index out of range: 3"},
      {"{{slice \"ab\" 0 1 2}}", kNull,
       "template: test.html:1:2: at <slice \"ab\" 0 1 2>: error calling slice: cannot 3-index slice a text"},
      {"{{9223372036854775808}}", kNull,
       "template: test.html:1:2: at <9223372036854775808>: constant 9223372036854775808 does not fit in an int"},
      {"{{$x = 1}}", kNull, "template: test.html:1:2: at <$x>: variable \"$x\" is not defined"},
      {"{{define \"t\"}}\n{{.Nope}}{{end}}{{template \"t\" .}}", art(),
       "template: t:2:2: at <.Nope>: no field \"Nope\" in type DisplayArticle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Outcome o = renderSource(c.source, c.data);
    EXPECT_EQ(o.loadErr, "");
    EXPECT_EQ(o.err, c.want);
  }
}

TEST(Execute, DeepRecursionStopsWithAnError) {
  // A list nested 2000 deep, rendered by a template that calls itself once per level.
  const char* source = "{{define \"r\"}}({{range .}}{{template \"r\" .}}{{end}}){{end}}{{template \"r\" .}}";
  // levels[n] is an empty list wrapped n times, so rendering it takes n + 1 calls of "r": one per
  // wrapper and one for the innermost empty list.
  std::vector<Value> levels{list({})};
  for (int i = 0; i < 2000; ++i) levels.push_back(list({levels.back()}));
  const Outcome deep = renderSource(source, levels.back());
  EXPECT_NE(deep.err.find("template calls nested more than 1000 deep"), std::string::npos) << deep.err;
  // Each of the 1000 permitted calls wrote its "(" and then failed inside its range, before
  // reaching ")". The output therefore has no closing parenthesis at all.
  EXPECT_EQ(deep.out, std::string(1000, '('));

  // 998 wrappers plus the innermost list make 999 calls, just inside the limit, so every
  // parenthesis is closed.
  const Outcome shallow = renderSource(source, levels[998]);
  EXPECT_EQ(shallow.err, "");
  EXPECT_EQ(shallow.out, std::string(999, '(') + std::string(999, ')'));

  // Control structures do not count as calls: 750 calls with three structures each render.
  const char* structured =
      "{{define \"r\"}}({{if .}}{{with .}}{{range .}}{{template \"r\" .}}{{end}}{{end}}{{end}}){{end}}"
      "{{template \"r\" .}}";
  // 751 calls, the last of which sees an empty list, so its if is false and it prints just "()".
  // The other 750 hold 2250 open structures between them, far more than the 1000 calls allowed.
  const Outcome calls = renderSource(structured, levels[750]);
  EXPECT_EQ(calls.err, "");
  EXPECT_EQ(calls.out, std::string(751, '(') + std::string(751, ')'));

  // Deeply nested structures in a recursive template stop before the stack runs out.
  std::string nested = "{{define \"n\"}}";
  // Each call opens 900 structures before calling itself, so the structure limit is reached after
  // few calls, well before the call limit.
  for (int i = 0; i < 900; ++i) nested += "{{if true}}";
  nested += "x{{template \"n\"}}";
  for (int i = 0; i < 900; ++i) nested += "{{end}}";
  nested += "{{end}}{{template \"n\"}}";
  const Outcome structures = renderSource(nested, kNull);
  EXPECT_NE(structures.err.find("nested too deeply"), std::string::npos) << structures.err;
  EXPECT_FALSE(structures.out.empty());
  // How many calls fit is deliberately left open: the output must be a non-empty run of x, one
  // from each call that got through its 900 ifs.
  EXPECT_EQ(structures.out.find_first_not_of('x'), std::string::npos);
}

TEST(Execute, ElseIfChainsAreOneStructure) {
  std::string chain = "{{if eq . 0}}0";
  // Produces 1100 branches in total, for the values 0 to 1099. The data below picks the first
  // branch, the last one, and 1100, which matches none and falls to the else.
  for (int i = 1; i < 1100; ++i) chain += "{{else if eq . " + std::to_string(i) + "}}" + std::to_string(i);
  chain += "{{else}}none{{end}}";
  // In an attribute too, where the branches' contexts are joined.
  chain = "<a title=\"" + chain + "\">";
  for (const auto& [data, want] : {std::pair{integer(0), "0"}, {integer(1099), "1099"}, {integer(1100), "none"}}) {
    const Outcome o = renderSource(chain, data);
    EXPECT_EQ(o.loadErr, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "<a title=\"" + std::string(want) + "\">");
  }
}

// Records every chunk; refuses writes after `acceptChunks` of them.
struct ChunkSink {
  std::vector<std::string> chunks;
  std::size_t acceptChunks = SIZE_MAX;
  // The check comes before the append, so exactly acceptChunks pieces can be stored. The text is
  // copied into a string because the view belongs to the caller. Returning false is how a sink
  // tells Render to give up.
  bool Write(std::string_view s) {
    if (chunks.size() >= acceptChunks) return false;
    chunks.emplace_back(s);
    return true;
  }
};

TEST(Execute, StreamsInChunksAndStopsWhenTheWriterRefuses) {
  Set set;
  ASSERT_FALSE(set.AddFile("p", "{{range .}}<p>{{.}}</p>{{end}}"));
  set.Analyse();
  const std::vector<Value> items(5000, Value::Text("0123456789"));
  const Value data = Value::List(items);

  ChunkSink all;
  ASSERT_FALSE(Render(set, "p", data, all));
  std::string joined;
  for (const auto& c : all.chunks) {
    // A chunk may exceed kOutputChunk, but never twice that size.
    EXPECT_LE(c.size(), 2 * kOutputChunk);
    joined += c;
  }
  EXPECT_GT(all.chunks.size(), 10u);
  // Each item gives 17 bytes: 3 for <p>, 10 digits and 4 for </p>. The full sum of 85000 shows
  // that no bytes are lost or repeated between chunks.
  EXPECT_EQ(joined.size(), 5000u * 17);

  ChunkSink dead;
  dead.acceptChunks = 2;
  // A refused write must come back from Render as an error, not as a silently short page.
  EXPECT_TRUE(Render(set, "p", data, dead));
  EXPECT_EQ(dead.chunks.size(), 2u);
}

TEST(Execute, ConcurrentRendersShareTheSet) {
  Set set;
  ASSERT_FALSE(set.AddFile(
      "p", "{{define \"row\"}}<li>{{.Title}}</li>{{end}}{{range .articles}}{{template \"row\" .}}{{end}}"));
  set.Analyse();
  const Value data = home();
  // Sized before the threads start, so the vector never reallocates and each thread writes to its
  // own string without a lock.
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < outs.size(); ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    // The set and the data are shared by reference, and each render has its own sink.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        StringSink sink;
        // Keeps the latest successful output. If no render in this thread succeeds, the string
        // stays empty and the comparison below fails.
        if (!Render(set, "p", data, sink)) outs[t] = sink.out;
      }
    });
  }
  // Joining must come before outs is read, as it makes the threads' writes visible here.
  // Destroying a thread that was not joined would end the program.
  for (auto& th : threads) th.join();
  for (const auto& o : outs) EXPECT_EQ(o, "<li>Vijesti &lt;b&gt;&#34;danas&#34;&lt;/b&gt;</li><li>Druga</li>");
}

}  // namespace
}  // namespace web::htmltemplate::internal

namespace web::htmltemplate::internal {
namespace {

struct Pair {
  std::string a, b;
};
// Each getter casts the untyped pointer back to Pair without any check, so a record using this
// table must point to a Pair.
const RecordField kABFields[] = {
    {"A", [](const void* p) { return Value(static_cast<const Pair*>(p)->a); }},
    {"B", [](const void* p) { return Value(static_cast<const Pair*>(p)->b); }},
};
// The same fields in the opposite order: A is at position 0 in kABFields but at position 1 here.
const RecordField kBAFields[] = {
    {"B", [](const void* p) { return Value(static_cast<const Pair*>(p)->b); }},
    {"A", [](const void* p) { return Value(static_cast<const Pair*>(p)->a); }},
};
const RecordType kAB{"AB", kABFields};
const RecordType kBA{"BA", kBAFields};

TEST(Execute, FieldsOfDifferentRecordTypesThroughOneAction) {
  const Pair p{"a", "b"};
  // The types alternate, so every field action meets a different type on each pass of the range.
  // If the position found for A in the first record, 0, were reused for the second, {{.A}} would
  // print b instead of a.
  const std::vector<Value> records{Value::Record(&p, &kAB), Value::Record(&p, &kBA), Value::Record(&p, &kAB),
                                   Value::Record(&p, &kBA)};
  // More steps than the executor's field cache has places, so that steps share them.
  std::string many = "{{range .}}", manyWant;
  // Gives 150 separate field actions, alternating A and B, so one record prints "ab" 75 times and
  // then a semicolon. The expected text is repeated four times, once per record.
  for (int i = 0; i < 150; ++i) {
    many += i % 2 == 0 ? "{{.A}}" : "{{.B}}";
    manyWant += i % 2 == 0 ? "a" : "b";
  }
  many += ";{{end}}";
  manyWant += ";";
  struct Case {
    std::string src, want;
  };
  const Case cases[] = {
      {"{{range .}}{{.A}}{{.B}};{{end}}", "ab;ab;ab;ab;"},
      {"{{range $r := .}}{{$r.B}}{{$r.A}};{{end}}", "ba;ba;ba;ba;"},
      {"{{range .}}{{(.).A}}{{print .B}};{{end}}", "ab;ab;ab;ab;"},
      {many, manyWant + manyWant + manyWant + manyWant},
  };
  for (const Case& c : cases) {
    // Shortened because the generated source is over 900 characters long and would swamp a failure
    // message.
    SCOPED_TRACE(c.src.substr(0, 60));
    const Outcome o = renderSource(c.src, Value::List(records));
    EXPECT_EQ(o.err, "");
    // Also catches a load error, which is not checked by itself here: it would leave the output
    // empty, and no case expects that.
    EXPECT_EQ(o.out, c.want);
  }
}

}  // namespace
}  // namespace web::htmltemplate::internal
