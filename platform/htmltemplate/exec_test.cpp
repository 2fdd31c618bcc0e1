#include "platform/htmltemplate/htmltemplate.hpp"

#include "platform/htmltemplate/escapers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace web::htmltemplate {
namespace {

using namespace std::chrono;

// ---- data builders ----

Value S(std::string s) { return Value::OwnedText(std::move(s)); }
Value H(std::string s) { return Value::OwnedTrusted(Kind::kHTML, std::move(s)); }
Value F(double d) { return Value::Float(d); }
Value B(bool b) { return Value::Bool(b); }
Value L(std::vector<Value> v) { return Value::OwnedList(std::move(v)); }
Value M(std::vector<Map::Entry> e) { return Value::OwnedMap(Map(std::move(e))); }
const Value kNull;

struct Article {
  std::int64_t ID;
  std::string Title;
  TrustedHtml Content;
  std::string Slug;
  std::string OriginalUrl;
  std::int64_t SourceId;
  Time CreatedAt;
  std::string FormatedCreatedAt;
  std::string SourceName;
};

const RecordField kArticleFields[] = {
    {"ID", [](const void* p) { return Value::Int(static_cast<const Article*>(p)->ID); }},
    {"Title", [](const void* p) { return Value(static_cast<const Article*>(p)->Title); }},
    {"Content", [](const void* p) { return Value(static_cast<const Article*>(p)->Content); }},
    {"Slug", [](const void* p) { return Value(static_cast<const Article*>(p)->Slug); }},
    {"OriginalUrl", [](const void* p) { return Value(static_cast<const Article*>(p)->OriginalUrl); }},
    {"SourceId", [](const void* p) { return Value::Int(static_cast<const Article*>(p)->SourceId); }},
    {"CreatedAt", [](const void* p) { return Value::TimeOf(static_cast<const Article*>(p)->CreatedAt); }},
    {"FormatedCreatedAt", [](const void* p) { return Value(static_cast<const Article*>(p)->FormatedCreatedAt); }},
    {"SourceName", [](const void* p) { return Value(static_cast<const Article*>(p)->SourceName); }},
};
const RecordType kArticleType{"DisplayArticle", kArticleFields};
const ListType kArticleList{sizeof(Article), [](const void* p) { return Value::Record(p, &kArticleType); }};

const std::vector<Article>& Articles() {
  static const std::vector<Article> articles{
      {12, "Vijesti <b>\"danas\"</b>", TrustedHtml("Prvi red<br>\nDrugi <i>red</i>"), "vijesti-danas",
       "https://example.com/a?x=1&y=2", 0, Time{sys_days{2024y / 3 / 7} + 8h + 5min, 1h}, "Prije 5 minuta.",
       "vevarazavuv"},
      {13, "Druga", TrustedHtml("x"), "\xC5\xBE" "ena", "javascript:alert(1)", 7,
       Time{sys_days{2024y / 3 / 7} + 8h, 0s}, "Prije 1 sati.", "vevarazavuv"},
  };
  return articles;
}

Value Art() { return Value::Record(&Articles()[0], &kArticleType); }
Value Home() {
  return M({{"title", S("Pocetna")}, {"articles", Value::List(std::span<const Article>(Articles()), &kArticleList)}});
}

// ---- rendering ----

struct StringSink {
  std::string out;
  bool Write(std::string_view s) {
    out.append(s);
    return true;
  }
};

// Until every action gets its chain from the analysis, actions in HTML text get the HTML
// escaper here, which is what the analysis chooses for them.
void FillMissingChains(Node& n) {
  switch (n.type) {
    case NodeType::kList:
      for (auto& c : static_cast<ListNode&>(n).nodes) FillMissingChains(*c);
      return;
    case NodeType::kAction: {
      auto& a = static_cast<ActionNode&>(n);
      if (a.chain.empty() && a.pipe->decl.empty()) a.chain.push_back(HTMLEscaper);
      return;
    }
    case NodeType::kIf:
    case NodeType::kWith:
    case NodeType::kRange: {
      auto& b = static_cast<BranchNode&>(n);
      FillMissingChains(*b.list);
      if (b.elseList) FillMissingChains(*b.elseList);
      return;
    }
    default: return;
  }
}

struct Outcome {
  std::string out;
  std::string loadErr;
  std::string err;
};

Outcome RenderSource(std::string_view source, const Value& data) {
  Outcome o;
  Set set;
  if (Error e = set.AddFile("test.html", source)) {
    o.loadErr = e.Text();
    return o;
  }
  set.Analyse();
  for (const std::string& name : set.Names()) {
    if (Tree* t = set.Find(name); t && t->root) FillMissingChains(*t->root);
  }
  StringSink sink;
  if (Error e = Render(set, "test.html", data, sink)) o.err = e.Text();
  o.out = sink.out;
  return o;
}

struct Vector {
  const char* id;
  const char* source;
  Value data;
  std::string want;      // output (for an execution error: what was written before it)
  const char* errPart;   // fragment of the execution error, or null
  const char* loadPart;  // fragment of the load error, or null
};

TEST(LanguageVectors, RenderInHtmlText) {
  const Vector vectors[] = {
      {"V1", "<h1>{{.title}}</h1>", Home(), "<h1>Pocetna</h1>", nullptr, nullptr},
      {"V2",
       "<ul>{{range .articles}}<li><a href=\"/{{.ID}}/{{.Slug}}\">{{.Title}}</a> {{.FormatedCreatedAt}} "
       "({{.SourceName}})</li>{{end}}</ul>",
       Home(),
       "<ul><li><a href=\"/12/vijesti-danas\">Vijesti &lt;b&gt;&#34;danas&#34;&lt;/b&gt;</a> Prije 5 minuta. "
       "(vevarazavuv)</li><li><a href=\"/13/%c5%beena\">Druga</a> Prije 1 sati. (vevarazavuv)</li></ul>",
       nullptr, nullptr},
      {"V3", "{{if .articles}}{{len .articles}} vijesti{{else}}Nema vijesti{{end}}", M({{"articles", L({})}}),
       "Nema vijesti", nullptr, nullptr},
      {"V4", "<p>\n  {{- .title -}}\n  </p>", Home(), "<p>Pocetna</p>", nullptr, nullptr},
      {"V5", "a {{/* note */}} b {{- /* trimmed */ -}} c", kNull, "a  bc", nullptr, nullptr},
      {"V6", "{{\"b\" | printf \"%s-%s\" \"a\"}};{{. | len | printf \"%03d\"}}", S("abcd"), "a-b;004", nullptr,
       nullptr},
      {"V7", "{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 3}}{{end}}{{$x}}", kNull, "2", nullptr, nullptr},
      {"V8",
       "{{range $i, $v := .}}{{if eq $i 2}}{{break}}{{end}}{{if eq $i 0}}{{continue}}{{end}}{{$i}}={{$v}}{{end}}",
       L({S("a"), S("b"), S("c"), S("d")}), "1=b", nullptr, nullptr},
      {"V9", "{{range $k, $v := .}}{{$k}}={{$v}};{{end}}", M({{"b", S("<2>")}, {"a", S("1")}, {"B", S("x")}}),
       "B=x;a=1;b=&lt;2&gt;;", nullptr, nullptr},
      {"V10", "{{and 1 0 2}};{{or 0 \"\" \"z\"}};{{not .missing}};{{and .x .y.z}}", M({}), "0;z;true;", nullptr,
       nullptr},
      {"V11", "{{len .}};{{index . 1}};{{slice . 1 2}};{{index \"abc\" 1}};{{slice \"abcd\" 1 3}}",
       L({S("x"), S("y"), S("z")}), "3;y;[y];98;bc", nullptr, nullptr},
      {"V12",
       "{{eq 1 2 1}};{{eq \"a\" .S}};{{lt 1 2}};{{ge 2.5 2.5}};{{ne .missing \"a\"}};{{eq .missing nil}}",
       M({{"S", H("a")}}), "true;true;true;true;true;true", nullptr, nullptr},
      {"V13", "{{print 1 2 \"a\" \"b\" 3}};{{println 1 \"a\"}};{{print .missing}}", M({}), "1 2ab3;1 a\n;&lt;nil&gt;",
       nullptr, nullptr},
      {"V14",
       "[{{printf \"%5d;%-5s;%x;%X;%q;%v;%.2f;%08.3f;%t;%c\" 42 \"ab\" \"hi\" 255 \"a\\n\" 1.5 3.14159 -3.14159 "
       "true 65}}]",
       kNull, "[   42;ab   ;6869;FF;&#34;a\\n&#34;;1.5;3.14;-003.142;true;A]", nullptr, nullptr},
      {"V15", "{{printf \"%d %s\" \"x\"}};{{printf \"%d\" 1 2}};{{printf \"%v/%s\" .missing .missing}}", M({}),
       "%!d(string=x) %!s(MISSING);1%!(EXTRA int=2);&lt;nil&gt;/%!s(&lt;nil&gt;)", nullptr, nullptr},
      {"V16", "<p>[{{.missing}}][{{.missing.deeper}}][{{index . \"nope\"}}]</p>", M({{"a", S("b")}}), "<p>[][][]</p>",
       nullptr, nullptr},
      {"V17", "{{'a'}} {{1e3}} {{0x10}} {{017}} {{1_000}} {{-3}} {{.5}} {{1.0}}", kNull,
       "97 1000 16 15 1000 -3 0.5 1", nullptr, nullptr},
      {"V18", "{{index . 0}} {{index . 1}} {{index . 2}} {{index . 3}}",
       L({F(1000000.0), F(100000.0), F(0.0001), F(0.00001)}), "1e&#43;06 100000 0.0001 1e-05", nullptr, nullptr},
      {"V19", "{{block \"item\" .}}[{{.}}]{{end}}", S("v"), "[v]", nullptr, nullptr},
      {"V20", "{{define \"T\"}}<b>{{.}}</b>{{end}}{{template \"T\" .x}}{{template \"T\"}}", M({{"x", S("1")}}),
       "<b>1</b><b></b>", nullptr, nullptr},
      {"V21", "{{with .X}}[{{.}}]{{else}}none{{end}};{{if .A}}a{{else if .B}}b{{else}}c{{end}}",
       M({{"X", S("")}, {"A", B(false)}, {"B", B(true)}}), "none;b", nullptr, nullptr},
      {"V22", "<p>{{.Nope}}</p>", Art(), "<p>", "no field \"Nope\" in type DisplayArticle", nullptr},
      {"V23", "{{index . 5}}", L({S("a")}), "", "error calling index: index out of range: 5", nullptr},
      {"V24", "{{eq 1 \"a\"}}", kNull, "", "error calling eq: incompatible types for comparison", nullptr},
      {"V25", "{{range .}}x{{end}}", S("abc"), "", "cannot range over abc", nullptr},
      {"V26", "{{foo 1}}", kNull, "", nullptr, "function \"foo\" is not defined"},
      {"V27", "{{if true}}{{$x := 1}}{{end}}{{$x}}", kNull, "", nullptr, "variable \"$x\" is not defined"},
      {"V28", "{{if .}}x", kNull, "", nullptr, "unexpected end of input"},
      {"V29", "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", kNull, "", nullptr,
       "template \"a\" is defined twice in this file"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.id);
    const Outcome o = RenderSource(v.source, v.data);
    if (v.loadPart) {
      EXPECT_NE(o.loadErr.find(v.loadPart), std::string::npos) << o.loadErr;
      EXPECT_EQ(o.loadErr.rfind("template: test.html:1: ", 0), 0u) << o.loadErr;
      continue;
    }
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

}  // namespace
}  // namespace web::htmltemplate
