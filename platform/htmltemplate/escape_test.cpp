/*
 * Renders small templates with chosen data and compares the output, or a fragment of the error,
 * with what the place of each action calls for. renderFile loads, analyses and renders one
 * template in a new Set, and check runs it over a table of Vector rows. The hostile-value test
 * instead builds its templates from a list of contexts, cuts the inserted text out of the output
 * and reads it back with the context tracker. The tests after it cover what a table row cannot
 * show: several entries in one set, nesting limits, the cost of the analysis and the context a
 * template ends in.
 */
#include "platform/htmltemplate/internal/escape.hpp"

#include "platform/htmltemplate/htmltemplate.hpp"
#include "platform/htmltemplate/internal/context.hpp"
#include "platform/htmltemplate/internal/entity.hpp"
#include "platform/htmltemplate/internal/transition.hpp"

#include "platform/htmltemplate/testing/article_record.hpp"
#include "platform/htmltemplate/testing/contexts.hpp"
#include "platform/htmltemplate/testing/string_sink.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace web::htmltemplate::internal {
namespace {

using namespace std::chrono;

// ---- data: an article record and the page maps built from it ----

const ArticleRecord kArt{12,
                   "Vijesti <b>\"danas\"</b>",
                   TrustedHtml("Prvi red<br>\nDrugi <i>red</i>"),
                   "vijesti-danas",
                   "https://example.com/a?x=1&y=2",
                   0,
                   web::Time{sys_days{2024y / 3 / 7} + 8h + 5min, 3600s},
                   "Prije 5 minuta.",
                   "vevarazavuv"};
// Differs from kArt where a loop over both must show a difference: the URL has a script scheme,
// and the slug starts with the two UTF-8 bytes C5 BE, which come out as %c5%be in a link. The slug
// literal is split after \xBE because a hex escape takes in every hex digit that follows, and the
// e of "ena" is one.
const ArticleRecord kArt2{13,
                    "Druga",
                    TrustedHtml("x"),
                    "\xC5\xBE" "ena",
                    "javascript:alert(1)",
                    7,
                    web::Time{sys_days{2024y / 3 / 7} + 8h, 0s},
                    "Prije 1 sati.",
                    "vevarazavuv"};

// The value is built from the address of the record and of its type. kArt lives at namespace
// scope, so the pointer stays good however long a test keeps the value.
Value art() { return Value::Record(&kArt, &kArticleRecordType); }
Value art2() { return Value::Record(&kArt2, &kArticleRecordType); }
// Data for a loop: the first article has a web address and the second a javascript: one, so V77
// sees the same link written once in full and once refused.
Value home() {
  return Value::OwnedMap(Map{{"title", Value::Text("Pocetna")}, {"articles", Value::OwnedList({art(), art2()})}});
}
// Puts a record inside a map, so that {{.article.Content}} goes through a map key first and a
// record field second.
Value page() { return Value::OwnedMap(Map{{"title", Value::Text("Vijesti <b>\"danas\"</b>")}, {"article", art()}}); }

Value text(const char* s) { return Value::Text(s); }
// Text marked as content of kind k. The mark counts only where that kind fits: kJS text in an HTML
// paragraph is escaped like plain text (V34), and kHTML text in a script becomes an ordinary
// string (V90).
Value trusted(Kind k, const char* s) { return Value::Trusted(k, s); }
Value map(std::initializer_list<Map::Entry> e) { return Value::OwnedMap(Map(e)); }
Value list(std::vector<Value> v) { return Value::OwnedList(std::move(v)); }

// An empty out does not tell a failure from a template that writes nothing, so tests look at err
// for that.
struct Rendered {
  std::string out;
  std::string err;
};

// Loads `tpl` as the file t.html and renders it.
Rendered renderFile(const std::string& tpl, const Value& data) {
  // The analysis rewrites templates and adds derived copies to the set, so each call starts from a
  // new one; otherwise the result of a row could depend on the rows before it.
  Set set;
  // The prefix shows in a failure message that the template was refused on loading and was never
  // analysed.
  if (Error loadErr = set.AddFile("t.html", tpl)) return {"", "load: " + loadErr.Text()};
  // Nothing is checked here: an escape error found by the analysis comes back from Render for the
  // entry concerned.
  set.Analyse();
  StringSink w;
  Error err = Render(set, "t.html", data, w);
  // The output is returned next to an error too, so that check can verify that nothing was written
  // before the failure.
  return {w.out, err ? err.Text() : ""};
}

// One row of a table. err decides how the row is read: when it is empty the render must succeed
// and give exactly want, otherwise only err is compared and want is ignored. id goes into the
// failure messages, which is the only way to tell which row of a table failed.
struct Vector {
  const char* id;
  std::string tpl;
  Value data;
  std::string want;  // expected output, or
  std::string err;   // a fragment of the expected escape error
};

// Uses EXPECT throughout, so a failing row does not keep the later ones from running.
void check(const std::vector<Vector>& vectors) {
  for (const Vector& v : vectors) {
    const Rendered r = renderFile(v.tpl, v.data);
    if (v.err.empty()) {
      EXPECT_EQ(r.err, "") << v.id << ": " << v.tpl;
      EXPECT_EQ(r.out, v.want) << v.id << ": " << v.tpl;
    } else {
      // A search, not a comparison: the row need not spell out the file and line in front of the
      // message, and a row that is about the line can give just that, as "t.html:3: " does.
      EXPECT_NE(r.err.find(v.err), std::string::npos) << v.id << ": " << v.tpl << "\n  error: " << r.err;
      EXPECT_EQ(r.out, "") << v.id << ": an escape error writes nothing";
    }
  }
}

// The literal holds a NUL of its own before the terminator, so sizeof minus 1 still counts that
// NUL. Passed with this length it is part of the data and must come out as U+FFFD, the bytes EF BF
// BD. Passed as a plain const char* the text would end before it.
constexpr char kV31[] = "O'Reilly & \"Sons\" +1 \0";

// Text between tags and text inside title and textarea. Trusted HTML passes unchanged between tags
// (V32), but in a textarea its tags are encoded while its existing &amp; is not encoded twice
// (V41). Going through printf makes a plain string of it, so the mark is lost (V35). An html call
// at the end of a pipeline takes the place of the escaper: the + of V43 stays, where V31 turns it
// into &#43;.
TEST(Escape, HTMLTextAndRCDATA) {
  // Some rows are about the template's own text. A < that starts no tag is written as &lt;, so in
  // V39 the value after it is text and cannot name an element. Comments are dropped together with
  // the actions in them (V38). The urlquery row shows the order of two escapers: "a b&c" becomes
  // a+b%26c first, and the HTML escaper then turns the + into &#43;.
  check({
      {"V30", "<p>{{.}}</p>", text("<script>alert(1)</script>"), "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>", ""},
      {"V31", "{{.}}", Value::Text(std::string_view(kV31, sizeof kV31 - 1)),
       "O&#39;Reilly &amp; &#34;Sons&#34; &#43;1 \xEF\xBF\xBD", ""},
      {"V32", "<div>{{.}}</div>", trusted(Kind::kHTML, "<b>bold</b>"), "<div><b>bold</b></div>", ""},
      {"V33", "<article>{{.article.Content}}</article>", page(), "<article>Prvi red<br>\nDrugi <i>red</i></article>",
       ""},
      {"V34", "<p>{{.}}</p>", trusted(Kind::kJS, "<b>"), "<p>&lt;b&gt;</p>", ""},
      {"V35", "{{\"<b>\"}} {{printf \"%s\" .}}", trusted(Kind::kHTML, "<i>"), "&lt;b&gt; &lt;i&gt;", ""},
      {"V36", "<b>{{.A}}</b> <b>{{.B}}</b> <b>{{.C}}</b>",
       map({{"A", Value::Int(42)}, {"B", list({text("a"), text("<b>")})}, {"C", Value::Bool(true)}}),
       "<b>42</b> <b>[a &lt;b&gt;]</b> <b>true</b>", ""},
      {"V37", "a < b <3 1<2 <!DOCTYPE html> <![CDATA[x]]>", Value(),
       "a &lt; b &lt;3 1&lt;2 <!DOCTYPE html> &lt;![CDATA[x]]>", ""},
      {"V38", "a<!-- {{.}} -->b<!-- static -->c", text("x"), "abc", ""},
      {"V39", "<{{.}}>", text("script"), "&lt;script>", ""},
      {"V40", "<title>{{.}}</title>", text("</title><script>alert(1)</script>"),
       "<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>", ""},
      {"V41", "<textarea>{{.}}</textarea>", trusted(Kind::kHTML, "<b>x &amp; y</b>"),
       "<textarea>&lt;b&gt;x &amp; y&lt;/b&gt;</textarea>", ""},
      {"V42", "<title>a<b & c</title>", Value(), "<title>a&lt;b & c</title>", ""},
      {"V43", "<p>{{. | html}}</p>", text("<b>+"), "<p>&lt;b&gt;+</p>", ""},
      {"html with arguments", "<p>{{html .A .B}}</p>", map({{"A", text("<a>")}, {"B", Value::Int(1)}}),
       "<p>&lt;a&gt;1</p>", ""},
      {"urlquery stays before the HTML escaper", "<p>{{urlquery .}}</p>", text("a b&c"), "<p>a&#43;b%26c</p>", ""},
      {"missing key in text", "<p>[{{.missing}}]</p>", map({}), "<p>[]</p>", ""},
  });
}

// The same value is escaped by how the attribute is quoted and by what the attribute means.
// Unquoted values also need white space, = and the backquote encoded, since those could end the
// value or be read as part of the tag (V46, V48). Trusted HTML loses its tags here, and a script
// element loses its content as well, while the text of a textarea stays (V52).
TEST(Escape, Attributes) {
  check({
      {"V44", "<input value=\"{{.}}\">", text("\" onmouseover=\"alert(1)"),
       "<input value=\"&#34; onmouseover=&#34;alert(1)\">", ""},
      {"V45", "<input value='{{.}}'>", text("' onmouseover='alert(1)"), "<input value='&#39; onmouseover=&#39;alert(1)'>",
       ""},
      {"V46", "<input value={{.}}>", text("x onmouseover=alert(1)"), "<input value=x&#32;onmouseover&#61;alert(1)>", ""},
      {"V47", "<input value={{.}}><input value=\"{{.}}\">", text(""), "<input value=ZgotmplZ><input value=\"\">", ""},
      {"V48", "<input value={{.}}>", text("a\tb\nc`d"), "<input value=a&#9;b&#10;c&#96;d>", ""},
      {"V49", "<a title=\"{{.}}\">x</a>", trusted(Kind::kHTML, "<b>Tom &amp; \"Jerry\"</b>"),
       "<a title=\"Tom &amp; &#34;Jerry&#34;\">x</a>", ""},
      {"V50", "<a title={{.}}>x</a>", trusted(Kind::kHTML, "<b>a b</b>"), "<a title=a&#32;b>x</a>", ""},
      {"V51", "<a title=\"{{.article.Content}}\">x</a>", page(), "<a title=\"Prvi red\nDrugi red\">x</a>", ""},
      {"V52", "<a title=\"{{.}}\">",
       trusted(Kind::kHTML, "<b>&iexcl;Hi!</b> <script>x()</script><!-- c --><textarea>t</textarea> I <3 U"),
       "<a title=\"&iexcl;Hi! t I &lt;3 U\">", ""},
      {"V53", "<input {{.A}}><input {{.B}}><input {{.C}}><input {{.D}}><input {{.E}}>",
       map({{"A", text("CHECKED")},
          {"B", text("onclick")},
          {"C", text("")},
          {"D", trusted(Kind::kHTMLAttr, "dir=\"ltr\"")},
          {"E", text("data-x")}}),
       "<input checked><input ZgotmplZ><input ZgotmplZ><input dir=\"ltr\"><input ZgotmplZ>", ""},
      {"V54", "<a {{.}}=\"/x\">", text("href"), "<a ZgotmplZ=\"/x\">", ""},
      {"V55", "<input checked {{.}}>", text("disabled"), "<input checked disabled>", ""},
      {"V56", "<p title={{if .C}}{{.V}}{{end}}>x</p>", map({{"C", Value::Bool(true)}, {"V", text("a b")}}),
       "<p title=a&#32;b>x</p>", ""},
      {"V57", "<script type=\"text/plain\">{{.}}</script>", text("<b>"), "<script type=\"text/plain\">&lt;b&gt;</script>",
       ""},
      {"V58", "<button onclick=\"alert(&quot;{{.}}&quot;)\">x</button>", text("\"x"),
       "<button onclick=\"alert(&quot;\\u0022x&quot;)\">x</button>", ""},
      {"V59", "<iframe srcdoc=\"{{.}}\"></iframe>", text("<script>alert(1)</script>"),
       "<iframe srcdoc=\"&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;\"></iframe>", ""},
      {"V60", "<div data-x=\"{{.}}\" data-url=\"{{.}}\" title=\"{{.}}\">", text("javascript:alert(1)"),
       "<div data-x=\"javascript:alert(1)\" data-url=\"#ZgotmplZ\" title=\"javascript:alert(1)\">", ""},
      {"tags only, unquoted", "<a title={{.}}>", trusted(Kind::kHTML, "<b></b>"), "<a title=>", ""},
      {"meta refresh URL filtered", "<meta http-equiv=\"refresh\" content=\"0; url={{.}}\">", text("javascript:x"),
       "<meta http-equiv=\"refresh\" content=\"0; url=#ZgotmplZ\">", ""},
      {"meta content before url=", "<meta name=\"d\" content=\"{{.}}\">", text("a\"b"),
       "<meta name=\"d\" content=\"a&#34;b\">", ""},
      {"xlink:href is a URL", "<a xlink:href=\"{{.}}\">", text("javascript:x"), "<a xlink:href=\"#ZgotmplZ\">", ""},
  });
}

// A browser decodes the value of srcdoc and parses it as the markup of a document: data is
// escaped for its place in that document, then for the attribute.
TEST(Escape, SrcdocHoldsADocument) {
  // Data is escaped once for the inner document and once for the attribute: < becomes &lt; and
  // then &amp;lt;, and a srcdoc within a srcdoc adds another amp;. Trusted HTML needs only the
  // second step, which gives &lt;b&gt;. The last two rows are errors because outside srcdoc the
  // analysis would change the template's own text there, dropping a comment (V38) or writing \x3C
  // for the < of an end tag in a string (V105).
  check({
      {"text of the document", "<iframe srcdoc=\"{{.}}\"></iframe>", text("<img src=x onerror=alert(1)>"),
       "<iframe srcdoc=\"&amp;lt;img src=x onerror=alert(1)&amp;gt;\"></iframe>", ""},
      {"unquoted", "<iframe srcdoc={{.}}></iframe>", text("a <b>"), "<iframe srcdoc=a&#32;&amp;lt;b&amp;gt;></iframe>", ""},
      {"attribute inside the document", "<iframe srcdoc=\"<p title='{{.}}'>x</p>\"></iframe>",
       text("'><script>alert(1)</script>"),
       "<iframe srcdoc=\"<p title='&amp;#39;&amp;gt;&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;'>x</p>\"></iframe>",
       ""},
      {"URL inside the document", "<iframe srcdoc=\"<a href='{{.}}'>x</a>\"></iframe>", text("javascript:alert(1)"),
       "<iframe srcdoc=\"<a href='#ZgotmplZ'>x</a>\"></iframe>", ""},
      {"script written with character references", "<iframe srcdoc=\"&lt;script&gt;var x = {{.}};&lt;/script&gt;\">",
       text("</script><img src=x onerror=alert(1)>"),
       "<iframe srcdoc=\"&lt;script&gt;var x = &#34;\\u003c/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e&#34;;"
       "&lt;/script&gt;\">",
       ""},
      {"srcdoc inside srcdoc", "<iframe srcdoc=\"<iframe srcdoc='{{.}}'></iframe>\"></iframe>", text("<b>"),
       "<iframe srcdoc=\"<iframe srcdoc='&amp;amp;lt;b&amp;amp;gt;'></iframe>\"></iframe>", ""},
      {"trusted HTML is markup of the document", "<iframe srcdoc=\"{{.}}\"></iframe>", trusted(Kind::kHTML, "<b>x</b>"),
       "<iframe srcdoc=\"&lt;b&gt;x&lt;/b&gt;\"></iframe>", ""},
      {"branches join inside the document", "<iframe srcdoc=\"{{if .C}}<b>{{else}}<i>{{end}}{{.V}}\"></iframe>",
       map({{"C", Value::Bool(true)}, {"V", text("<")}}), "<iframe srcdoc=\"<b>&amp;lt;\"></iframe>", ""},
      {"a script literal the browser would end early", "<iframe srcdoc=\"<script>var s = '</script><script>{{.}}'\">",
       text("alert(1)"), "", "the document in a srcdoc value would need its markup rewritten"},
      {"a comment in the document", "<iframe srcdoc=\"<!-- c -->{{.}}\"></iframe>", text("x"), "",
       "the document in a srcdoc value would need its markup rewritten"},
  });
}

// `<iframe srcdoc="...">` around `inner`, `depth` times, each level's quotes and `&` written
// as character references of the level outside it.
std::string nestedSrcdoc(int depth, std::string inner) {
  // Each pass encodes everything built so far, so a quote of the innermost tag is written as ",
  // then &quot;, then &amp;quot; and so on outwards. The action holds neither a quote nor an
  // ampersand and therefore reaches the innermost document as it is.
  for (int i = 0; i < depth; ++i) {
    std::string enc;
    for (char c : inner) {
      if (c == '&') {
        enc += "&amp;";
      } else if (c == '"') {
        // Characters are read from inner and written to enc, so the & added here is not encoded
        // again until the next level.
        enc += "&quot;";
      } else {
        enc += c;
      }
    }
    inner = "<iframe srcdoc=\"" + enc + "\"></iframe>";
  }
  return inner;
}

// Tests both sides of the limit: 32 documents inside one another are analysed and 33 are refused.
TEST(Escape, SrcdocNestingIsBounded) {
  const Rendered ok = renderFile(nestedSrcdoc(32, "x{{.}}"), text("<"));
  EXPECT_EQ(ok.err, "");
  std::string want = "&lt;";
  // Puts one amp; behind the leading ampersand per level: &lt; becomes &amp;lt;, then
  // &amp;amp;lt;. After 32 passes this is what a < in the innermost document must look like in the
  // page.
  for (int i = 0; i < 32; ++i) want = "&amp;" + want.substr(1);
  EXPECT_NE(ok.out.find(want), std::string::npos);
  // A 33rd amp; would mean that one level was escaped twice, and the reader would see a character
  // reference instead of <.
  EXPECT_EQ(ok.out.find("&amp;" + want.substr(1)), std::string::npos);
  const Rendered deep = renderFile(nestedSrcdoc(33, "x{{.}}"), text("<"));
  EXPECT_NE(deep.err.find("srcdoc documents nested more than 32 deep"), std::string::npos) << deep.err;
}

// An animation sets an attribute of its target, href included, to these values: each of them
// passes the URL scheme check.
TEST(Escape, SVGAnimationValues) {
  // A values list is judged item by item: "/a;javascript:x" is refused because of its second item,
  // and a value written after "/a;" starts an item of its own. Leading spaces, tabs and control
  // characters do not hide a scheme, since a browser skips them. A value may not finish a scheme
  // either, as "script:x" after "java" would. Where the data supplies the attribute name, To is
  // refused in any case, and begin passes because it is not one of the value attributes.
  check({
      {"set to", "<svg><a><set attributeName=\"href\" to=\"{{.}}\"/></a></svg>", text("javascript:alert(1)"),
       "<svg><a><set attributeName=\"href\" to=\"#ZgotmplZ\"/></a></svg>", ""},
      {"disguised schemes in every value attribute",
       "<svg><set attributeName=\"href\" to=\"{{.A}}\"/><animate attributeName=\"href\" values=\"{{.B}}\"/>"
       "<animate attributeName=\"href\" from=\"{{.C}}\" by=\"{{.D}}\"/></svg>",
       map({{"A", text(" JavaScript:x")}, {"B", text("/a;javascript:x")}, {"C", text("\tjavascript:x")},
            {"D", text("\x01javascript:x")}}),
       "<svg><set attributeName=\"href\" to=\"#ZgotmplZ\"/><animate attributeName=\"href\" values=\"#ZgotmplZ\"/>"
       "<animate attributeName=\"href\" from=\"#ZgotmplZ\" by=\"#ZgotmplZ\"/></svg>",
       ""},
      {"after static text", "<svg><animate attributeName=\"href\" values=\"/a;{{.A}}\"/><set to=\"java{{.B}}\"/></svg>",
       map({{"A", text("javascript:x")}, {"B", text("script:x")}}),
       "<svg><animate attributeName=\"href\" values=\"/a;#ZgotmplZ\"/><set to=\"java#ZgotmplZ\"/></svg>", ""},
      {"colours, transforms and web addresses pass",
       "<svg><animate attributeName=\"fill\" values=\"{{.A}}\"/><animateTransform attributeName=\"transform\" "
       "to=\"{{.B}}\"/><set attributeName=\"href\" to=\"{{.C}}\"/></svg>",
       map({{"A", text("red;rgb(0, 0, 255)")}, {"B", text("rotate(45 50 50)")}, {"C", text("https://example.com/a?b=1&c=2")}}),
       "<svg><animate attributeName=\"fill\" values=\"red;rgb(0, 0, 255)\"/><animateTransform attributeName=\"transform\" "
       "to=\"rotate(45 50 50)\"/><set attributeName=\"href\" to=\"https://example.com/a?b=1&amp;c=2\"/></svg>",
       ""},
      {"upper case, unquoted", "<SVG><SET attributeName=href TO={{.}}></SET></SVG>", text("javascript:x"),
       "<SVG><SET attributeName=href TO=#ZgotmplZ></SET></SVG>", ""},
      {"trusted URL", "<svg><set attributeName=\"href\" to=\"{{.}}\"/></svg>", trusted(Kind::kURL, "javascript:void(0)"),
       "<svg><set attributeName=\"href\" to=\"javascript:void(0)\"/></svg>", ""},
      {"value attribute named by the data", "<svg><a><set attributeName=\"href\" {{.K}}=\"{{.V}}\" {{.B}}=\"{{.V}}\"/></a></svg>",
       map({{"K", text("To")}, {"B", text("begin")}, {"V", text("javascript:x")}}),
       "<svg><a><set attributeName=\"href\" ZgotmplZ=\"javascript:x\" begin=\"javascript:x\"/></a></svg>", ""},
      {"to on other elements is an ordinary attribute", "<svg><rect to=\"{{.}}\"/></svg>", text("javascript:x"),
       "<svg><rect to=\"javascript:x\"/></svg>", ""},
      {"script scheme written in the template", "<svg><set attributeName=\"href\" to=\"javascript:{{.}}\"/></svg>",
       text("x"), "", "appears in a URL whose scheme, written in the template, runs script"},
  });
}

// A browser percent-decodes a javascript: URL before it runs it, so no escaper keeps a value
// after such a scheme inert.
TEST(Escape, ScriptSchemesWrittenInTheTemplate) {
  // A fragment of the error that the rows below share; it leaves out the action and the position.
  constexpr const char* kRefused = "appears in a URL whose scheme, written in the template, runs script";
  // The refusal is an escape error of the template, whatever the value is: a plain x is refused as
  // well. The scheme is read after character references are decoded and as a browser reads it, so
  // &#106;ava&#9;script&colon; counts although a tab splits the word. A colon after a slash
  // belongs to a path, which is why /javascript: passes. In the last row the template's text is
  // only "java", so the value decides: "script:alert(1)" is replaced and "/x" is kept.
  check({
      {"javascript: in a link", "<a href=\"javascript:void('{{.}}')\">x</a>", text("'),alert(1),void('"), "", kRefused},
      {"any case, leading space", "<a href=\" JavaScript:{{.}}\">x</a>", text("x"), "", kRefused},
      {"character references", "<a href=\"&#106;ava&#9;script&colon;{{.}}\">x</a>", text("x"), "", kRefused},
      {"vbscript: unquoted", "<a href=vbscript:{{.}}>x</a>", text("x"), "", kRefused},
      {"data: in a frame", "<iframe src=\"data:text/html,{{.}}\"></iframe>", text("<script>alert(1)</script>"), "", kRefused},
      {"in the query", "<form action=\"javascript:x?{{.}}\"></form>", text("x"), "", kRefused},
      {"inside a branch", "<a href=\"javascript:{{if .}}{{.}}{{end}}\">x</a>", text("x"), "", kRefused},
      {"other schemes are paths", "<a href=\"mailto:{{.A}}\">x</a><a href=\"/javascript:{{.B}}\">y</a>",
       map({{"A", text("a@b?subject=x y")}, {"B", text("alert(1)")}}),
       "<a href=\"mailto:a@b?subject=x%20y\">x</a><a href=\"/javascript:alert%281%29\">y</a>", ""},
      {"data completing a scheme", "<a href=\"java{{.A}}\">x</a><a href=\"java{{.B}}\">y</a>",
       map({{"A", text("script:alert(1)")}, {"B", text("/x")}}), "<a href=\"java#ZgotmplZ\">x</a><a href=\"java/x\">y</a>",
       ""},
  });
}

// The scheme is what the template wrote before the value on whichever branch ran: texts on
// either side of a branch, a loop or a comment make one scheme.
TEST(Escape, SchemesWrittenInPieces) {
  constexpr const char* kRefused = "appears in a URL whose scheme, written in the template, runs script";
  // V holds brackets and a colon so that the passing rows show which part of the URL it landed in:
  // the colon stays in a path and becomes %3a in a query.
  const Value data = map({{"C", Value::Bool(true)}, {"V", text("alert(1):0")}, {"L", list({text("a")})}});
  // C is true, yet the fourth row fails although the branch that runs makes the URL start with
  // "/a". The analysis follows both ways through an if and refuses the template when one of them
  // leaves a script scheme before the value. Likewise the loop row counts the text of the body as
  // possibly written just before "script:". In the last refused row the data stands between "java"
  // and the colon, so the other message applies.
  check({
      {"finished inside a branch", "<a href=\"java{{if .C}}script:{{end}}{{.V}}\">x</a>", data, "", kRefused},
      {"across a comment", "<a href=\"java{{/* c */}}scr&#x69;pt:{{.V}}\">x</a>", data, "", kRefused},
      {"begun inside a loop", "<a href=\"{{range .L}}java{{end}}script:{{.V}}\">x</a>", data, "", kRefused},
      {"one branch a path, the query after", "<a href=\"{{if .C}}/a{{end}}javascript:window?{{.V}}\">x</a>", data, "",
       kRefused},
      {"joined before the query", "<a href=\"{{if .C}}javascript:window{{else}}/a{{end}}?{{.V}}\">x</a>", data, "",
       kRefused},
      {"in an animation value", "<svg><set attributeName=\"href\" to=\"{{if .C}}/a;{{end}}java{{if .C}}script:{{end}}{{.V}}\"/></svg>",
       data, "", kRefused},
      {"a value between the pieces", "<svg><set attributeName=\"href\" to=\"{{if .C}}/a{{end}}java{{.V}}:x\"/></svg>",
       data, "", "a ':' after a value written at the start of a URL"},
      {"other schemes in pieces pass",
       "<a href=\"{{if .C}}https{{else}}http{{end}}://example.com/{{.V}}\">x</a><a href=\"http{{if .C}}s{{end}}://e/?q={{.V}}\">y</a>"
       "<a href=\"{{if .C}}mailto:{{.V}}{{else}}/{{end}}\">z</a>",
       data,
       "<a href=\"https://example.com/alert%281%29:0\">x</a><a href=\"https://e/?q=alert%281%29%3a0\">y</a>"
       "<a href=\"mailto:alert%281%29:0\">z</a>",
       ""},
  });
}

// With a ':' after it, a value at the start of a URL is the scheme, and the URL filter, which
// only sees the value, passes `javascript`.
TEST(Escape, SchemesMadeOfData) {
  constexpr const char* kRefused = "a ':' after a value written at the start of a URL makes the value the URL's scheme";
  // A is a whole scheme name without its colon, which a filter that sees only this value takes for
  // a relative path. B starts with an encoded line feed, and C makes the branch that writes A run.
  const Value parts = map({{"A", text("javascript")}, {"B", text("%0aalert(1)")}, {"C", Value::Bool(true)}});
  // The colon is looked for in the text after the value, also when only scheme characters such as
  // x.y+z stand between, when it is written as &colon;, and when no further action follows. The
  // last row passes for two reasons: a slash before the colon ends the question of a scheme, and
  // two values in a row without a colon are just a path.
  check({
      {"scheme from the data", "<a href=\"{{.A}}://{{.B}}\">x</a>", parts, "", kRefused},
      {"after more scheme characters", "<a href=\"{{.A}}x.y+z:{{.B}}\">x</a>", parts, "", kRefused},
      {"on one branch", "<a href=\"{{if .C}}{{.A}}{{end}}:{{.B}}\">x</a>", parts, "", kRefused},
      {"in an animation value", "<svg><set attributeName=\"href\" to=\"{{.A}}:{{.B}}\"/></svg>", parts, "", kRefused},
      {"where the value ends", "<a href=\"{{.A}}://x.example/\">x</a>", parts, "", kRefused},
      {"where an unquoted value ends", "<svg><set to={{.A}}&colon;alert(1)></set></svg>", parts, "", kRefused},
      {"in the document a srcdoc holds", "<iframe srcdoc=\"<a href='{{.A}}://x'>y</a>\"></iframe>", parts, "", kRefused},
      {"a path after the value", "<a href=\"{{.A}}/x:{{.B}}\">x</a><a href=\"{{.A}}{{.A}}\">y</a>", parts,
       "<a href=\"javascript/x:%0aalert%281%29\">x</a><a href=\"javascriptjavascript\">y</a>", ""},
  });
}

// The start of a URL, its path and its query are treated differently. At the start a value with a
// scheme other than http, https or mailto is replaced: tel: is refused in V66, while a/b:c passes
// because its colon comes after a slash. In a path only characters that do not belong in a URL are
// encoded, and in a query the separators too: V68 turns & into %26 and = into %3d.
TEST(Escape, URLsAndSrcset) {
  // A %20 already in the data is kept, but the % of %zz starts no valid escape and becomes %25
  // (V67). Trusted URLs skip the scheme filter, not the encoding (V73). In a srcset each part
  // between commas is judged alone, so V80 keeps the first image and replaces the second; a
  // trusted URL has its comma written as %2c so that it remains one image (V83). The range row
  // shows that an action has one chain for all passes: the second item stands after a ?, yet is
  // written as at a URL's start.
  check({
      {"V61", "<a href=\"{{.}}\">x</a>", text("javascript:alert(1)"), "<a href=\"#ZgotmplZ\">x</a>", ""},
      {"V62", "<a href=\"{{.}}\">x</a>", text(" JavaScript:alert(1)"), "<a href=\"#ZgotmplZ\">x</a>", ""},
      {"V63", "<img src=\"{{.}}\">", text("data:image/png;base64,AAAA"), "<img src=\"#ZgotmplZ\">", ""},
      {"V64", "<a href=\"{{.}}\">x</a>", text("http://example.com/a b?q=\"x\"&r=<y>"),
       "<a href=\"http://example.com/a%20b?q=%22x%22&amp;r=%3cy%3e\">x</a>", ""},
      {"V65", "<a href=\"{{.}}\">x</a>", text("mailto:ana@example.com"), "<a href=\"mailto:ana@example.com\">x</a>", ""},
      {"V66", "<a href=\"{{.A}}\"><a href=\"{{.B}}\"><a href=\"{{.C}}\"><a href=\"{{.D}}\">",
       map({{"A", text("tel:123")}, {"B", text("HTTPS://x.example/")}, {"C", text("//evil.example/x")}, {"D", text("a/b:c")}}),
       "<a href=\"#ZgotmplZ\"><a href=\"HTTPS://x.example/\"><a href=\"//evil.example/x\"><a href=\"a/b:c\">", ""},
      {"V67", "<a href=\"{{.}}\">x</a>", text("/a%20b%zz"), "<a href=\"/a%20b%25zz\">x</a>", ""},
      {"V68", "<a href=\"/search?q={{.}}\">x</a>", text("a&b=c d/\xC3\xA9#"),
       "<a href=\"/search?q=a%26b%3dc%20d%2f%c3%a9%23\">x</a>", ""},
      {"V69", "<a href=\"/u/{{.}}\">x</a>", text("javascript:alert(1)"), "<a href=\"/u/javascript:alert%281%29\">x</a>", ""},
      {"V70", "<a href=\"#{{.}}\">x</a>", text("a b"), "<a href=\"#a%20b\">x</a>", ""},
      {"V71", "<a href={{.}}>x</a>", text("http://x/ y"), "<a href=http://x/%20y>x</a>", ""},
      {"V72", "<a href='{{.}}'>x</a>", text("/it's (ok)"), "<a href='/it%27s%20%28ok%29'>x</a>", ""},
      {"V73", "<a href=\"{{.}}\">x</a>", trusted(Kind::kURL, "javascript:void(0)"), "<a href=\"javascript:void%280%29\">x</a>",
       ""},
      {"V74", "<a href=\"/s?q={{.}}\">x</a>", trusted(Kind::kURL, "a b&c"), "<a href=\"/s?q=a%20b&amp;c\">x</a>", ""},
      {"V75", "<a href=\"{{.}}\">x</a>", trusted(Kind::kHTML, "javascript:alert(1)"), "<a href=\"#ZgotmplZ\">x</a>", ""},
      {"V76", "<a href=\"{{.A}}{{.B}}\">x</a> <a href=\"{{.A}}/{{.B}}\">y</a>", map({{"A", text("/x")}, {"B", text("javascript:y")}}),
       "<a href=\"/x#ZgotmplZ\">x</a> <a href=\"/x/javascript:y\">y</a>", ""},
      {"V77", "{{range .articles}}<a href=\"/{{.ID}}/{{.Slug}}\">{{.Title}}</a><a href=\"{{.OriginalUrl}}\">izvor</a>{{end}}",
       home(),
       "<a href=\"/12/vijesti-danas\">Vijesti &lt;b&gt;&#34;danas&#34;&lt;/b&gt;</a><a "
       "href=\"https://example.com/a?x=1&amp;y=2\">izvor</a><a href=\"/13/%c5%beena\">Druga</a><a "
       "href=\"#ZgotmplZ\">izvor</a>",
       ""},
      {"V78", "<a href=\"{{.}}\">x</a>", text("/a!*'();:@&=+$,/?#[]%41~"),
       "<a href=\"/a!*%27%28%29;:@&amp;=&#43;$,/?#[]%41~\">x</a>", ""},
      {"V79", "<a href=\"/s?q={{. | urlquery}}\">x</a>", text("a b&c"), "<a href=\"/s?q=a&#43;b%26c\">x</a>", ""},
      {"urlquery in a URL start", "<a href=\"{{urlquery .}}\">x</a>", text("javascript:x y"), "<a href=\"%23ZgotmplZ\">x</a>",
       ""},
      {"V80", "<img srcset=\"{{.}}\">", text("/a.png 1x, javascript:alert(1) 2x"), "<img srcset=\"/a.png 1x,#ZgotmplZ\">", ""},
      {"V81", "<img srcset=\"/a.png 1x, {{.}} 2x\">", text("/b c.png"), "<img srcset=\"/a.png 1x, #ZgotmplZ 2x\">", ""},
      {"V82", "<img srcset=\"{{.}}\">", text("/a.png 100w, /b.png 2.5x"), "<img srcset=\"/a.png 100w,#ZgotmplZ\">", ""},
      {"V83", "<img srcset=\"{{.}}\">", trusted(Kind::kURL, "/a,b c.png"), "<img srcset=\"/a%2cb%20c.png\">", ""},
      {"range keeps the first chain", "<a href=\"{{range .}}{{.}}?{{end}}\">", list({text("javascript:x"), text("a b")}),
       "<a href=\"#ZgotmplZ?a%20b?\">", ""},
  });
}

// Outside quotes a value is written as a JavaScript literal. Numbers, booleans and null get a
// space on both sides so that they cannot run into neighbouring text; strings have their quotes
// for that (V86). Map keys come out sorted, since V87 gives b before a and expects a first. In V88
// the time 08:05 UTC with an offset of 3600 seconds is written as 09:05:00+01:00.
TEST(Escape, JavaScript) {
  // An empty value in a regular expression becomes (?:), because two slashes with nothing between
  // them would start a comment (V101). Comments are dropped, but one that spans lines leaves a
  // line break and one within a line leaves a space (V104): JavaScript can end a statement at a
  // line break, so the difference counts. In V106 the end tag inside a line comment goes with the
  // comment, and the lines after it are still script, which is why the value there is quoted.
  check({
      // A trailing html in a quoted attribute stands for the attribute escaper, which the JS
      // string escaper makes unnecessary: the visible text stays O'Reilly. Outside attributes
      // it runs before the JS string escaper.
      {"html in a JS string in an attribute", "<button onclick=\"f('{{. | html}}', '{{html . \"!\"}}')\">",
       text("O'Reilly"), "<button onclick=\"f('O\\u0027Reilly', 'O\\u0027Reilly!')\">", ""},
      {"html in a JS template literal and regexp in attributes",
       "<a onclick=\"f(`{{. | html}}`, /{{. | html}}/)\">", text("<'>"),
       "<a onclick=\"f(`\\u003c\\u0027\\u003e`, /\\u003c\\u0027\\u003e/)\">", ""},
      {"html in a JS string in a script", "<script>f('{{. | html}}')</script>", text("O'Reilly"),
       "<script>f('O\\u0026#39;Reilly')</script>", ""},
      {"V84", "<script>var x = {{.}};</script>", text("</script><script>alert(1)</script>"),
       "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>", ""},
      {"V85", "<script>var x = {{.}};</script>", text("'-alert(1)-'"), "<script>var x = \"'-alert(1)-'\";</script>", ""},
      {"V86", "<script>var a = {{.A}}, b = {{.B}}, c = {{.C}}, d = {{.D}};</script>",
       map({{"A", Value::Int(42)}, {"B", Value::Bool(true)}, {"D", Value::Float(1.5)}}),
       "<script>var a =  42 , b =  true , c =  null , d =  1.5 ;</script>", ""},
      {"V87", "<script>var x = {{.}};</script>",
       list({text("a"), Value::Int(1), Value::Bool(true), Value(), map({{"b", text("<x>")}, {"a", list({})}})}),
       "<script>var x = [\"a\",1,true,null,{\"a\":[],\"b\":\"\\u003cx\\u003e\"}];</script>", ""},
      {"V88", "<script>var a = {{.}};</script>", art(),
       "<script>var a = {\"ID\":12,\"Title\":\"Vijesti \\u003cb\\u003e\\\"danas\\\"\\u003c/b\\u003e\",\"Content\":\"Prvi "
       "red\\u003cbr\\u003e\\nDrugi \\u003ci\\u003ered\\u003c/i\\u003e\",\"Slug\":\"vijesti-danas\",\"OriginalUrl\":"
       "\"https://example.com/a?x=1\\u0026y=2\",\"SourceId\":0,\"CreatedAt\":\"2024-03-07T09:05:00+01:00\","
       "\"FormatedCreatedAt\":\"Prije 5 minuta.\",\"SourceName\":\"vevarazavuv\"};</script>",
       ""},
      {"V89", "<script>var x = {{.}};</script>", text("a\"b\\c\n\t\xE2\x80\xA8&\xC3\xA9"),
       "<script>var x = \"a\\\"b\\\\c\\n\\t\\u2028\\u0026\xC3\xA9\";</script>", ""},
      {"V90", "<script>{{.A}}; var s = {{.B}}; var h = {{.C}};</script>",
       map({{"A", trusted(Kind::kJS, "alert(1)")}, {"B", trusted(Kind::kJSStr, "it\\'s")}, {"C", trusted(Kind::kHTML, "<b>x</b>")}}),
       "<script>alert(1); var s = \"it\\'s\"; var h = \"\\u003cb\\u003ex\\u003c/b\\u003e\";</script>", ""},
      {"V91", "<script>var a = {{.}} / 2;</script>", Value::Int(4), "<script>var a =  4  / 2;</script>", ""},
      {"V92", "<script>var s = \"{{.}}\";</script>", text("\"; alert(1); //"),
       "<script>var s = \"\\u0022; alert(1); \\/\\/\";</script>", ""},
      {"V93", "<script>var s = '{{.}}';</script>", text("'-alert(1)-'"), "<script>var s = '\\u0027-alert(1)-\\u0027';</script>",
       ""},
      {"V94", "<script>alert(\"{{.}}\")</script>", text("</script><script>alert(1)</script>"),
       "<script>alert(\"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\")</script>", ""},
      {"V95", "<script>var s = \"{{.}}\";</script>", text("a+b&c<d>e`f\\g\x01\xE2\x80\xA9\r\n"),
       "<script>var s = \"a\\u002bb\\u0026c\\u003cd\\u003ee\\u0060f\\\\g\\u0001\\u2029\\r\\n\";</script>", ""},
      {"V96", "<script>var s = \"{{.A}}\", t = \"{{.B}}\";</script>",
       map({{"A", trusted(Kind::kJSStr, "a\\nb")}, {"B", trusted(Kind::kJS, "a\"b")}}),
       "<script>var s = \"a\\nb\", t = \"a\\u0022b\";</script>", ""},
      {"V97", "<button onclick=\"f('{{.}}')\">x</button>", text("');alert(1);//"),
       "<button onclick=\"f('\\u0027);alert(1);\\/\\/')\">x</button>", ""},
      {"V98", "<button onclick=\"f({{.}})\">x</button>", text("x\"y"), "<button onclick=\"f(&#34;x\\&#34;y&#34;)\">x</button>",
       ""},
      {"V99", "<button onclick={{.}}>x</button>", text("a b"), "<button onclick=&#34;a&#32;b&#34;>x</button>", ""},
      {"V100", "<script>var r = /{{.}}/;</script>", text("a.b*c(d)[e]/f"), "<script>var r = /a\\.b\\*c\\(d\\)\\[e\\]\\/f/;</script>",
       ""},
      {"V101", "<script>var r = /{{.}}/;</script>", text(""), "<script>var r = /(?:)/;</script>", ""},
      {"V102", "<script>var t = `{{.}}`;</script>", text("${alert(1)}`"),
       "<script>var t = `\\u0024\\u007balert(1)\\u007d\\u0060`;</script>", ""},
      {"V103", "<script>var t = `a${ {{.}} }b`;</script>", text("x"), "<script>var t = `a${ \"x\" }b`;</script>", ""},
      {"V104", "<script>// {{.}}\nf()/* {{.}} */;g()/* a\nb */</script>", text("x"), "<script>\nf()  ;g()\n</script>", ""},
      {"V105", "<script>var s = \"</script>\";</script>", Value(), "<script>var s = \"\\x3C/script>\";</script>", ""},
      {"V106", "<script>// x</script>\n<p>{{.}}</p>\n</script>", text("<b>"), "<script>\n<p>\"\\u003cb\\u003e\"</p>\n</script>",
       ""},
      {"V107", "<script>function f(){return /{{.}}/}</script>", text("a+"), "<script>function f(){return /a\\u002b/}</script>", ""},
      {"V108", "<script>var x = {{.missing}};</script>", map({}), "<script>var x =  null ;</script>", ""},
      {"V109", "<script type=\"application/ld+json\">{{.}}</script>", map({{"a", text("</script>")}}),
       "<script type=\"application/ld+json\">{\"a\":\"\\u003c/script\\u003e\"}</script>", ""},
      {"html has no equivalent in script", "<script>var x = {{html .}};</script>", text("<b>"),
       "<script>var x = \"\\u0026lt;b\\u0026gt;\";</script>", ""},
      {"NaN", "<script>var x = {{.}};</script>", Value::Float(std::nan("")),
       "<script>var x =  /* json: unsupported value: NaN */null ;</script>", ""},
      {"floats", "<script>{{.A}},{{.B}},{{.C}},{{.D}}</script>",
       map({{"A", Value::Float(1e21)}, {"B", Value::Float(2.5e-7)}, {"C", Value::Float(1e20)}, {"D", Value::Float(-0.0)}}),
       "<script> 1e+21 , 2.5e-7 , 100000000000000000000 , -0 </script>", ""},
      {"- does not decide division or regexp", "<script>var a = x - /{{.}}/;</script>", text("y"),
       "<script>var a = x - /\"y\"/;</script>", ""},
  });
}

// Unquoted CSS values go through a filter that decodes escapes first: \72 ed is read and written
// as red (V115), and e\78pression is refused as expression (V112). Characters that could end the
// declaration or call a function have the whole value replaced, not just the character. Only kCSS
// text may bring its own declarations (V116).
TEST(Escape, CSS) {
  // Inside a string, characters are written as hex escapes, with a space after them where needed.
  // In V118 the quote becomes \22 followed by a space, because the next letter b is a hex digit
  // and \22b would be another character; the 3c before a backslash needs none. Inside url()
  // quotes, brackets and spaces are percent-encoded instead (V122). A string in a style may be
  // used as a URL, so its start is filtered like one (V123).
  check({
      {"V110", "<p style=\"color: {{.}}\">", text("red"), "<p style=\"color: red\">", ""},
      {"V111", "<p style=\"width: {{.}}\">", text("expression(alert(1))"), "<p style=\"width: ZgotmplZ\">", ""},
      {"V112", "<p style=\"width: {{.}}\">", text("e\\78pression"), "<p style=\"width: ZgotmplZ\">", ""},
      {"V113", "<p style=\"color: {{.}}\">", text("red;background:url(javascript:x)"), "<p style=\"color: ZgotmplZ\">", ""},
      {"V114", "<style>p { color: {{.}} }</style>", text("</style><script>alert(1)</script>"),
       "<style>p { color: ZgotmplZ }</style>", ""},
      {"V115", "<p style=\"color: {{.}}\">", text("\\72 ed"), "<p style=\"color: red\">", ""},
      {"V116", "<p style=\"{{.}}\">", trusted(Kind::kCSS, "color: red; background: url(x.png)"),
       "<p style=\"color: red; background: url(x.png)\">", ""},
      {"V117", "<p style={{.}}>", text("color: red"), "<p style=color:&#32;red>", ""},
      {"V118", "<style>p { font-family: \"{{.}}\" }</style>", text("a\"b</style>"),
       "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e \" }</style>", ""},
      {"V119", "<p style=\"font-family: '{{.}}'\">", text("x' ; y"), "<p style=\"font-family: 'x\\27  \\3b  y'\">", ""},
      {"V120", "<p style=\"background: url({{.}})\">", text("javascript:alert(1)"), "<p style=\"background: url(#ZgotmplZ)\">",
       ""},
      {"V121", "<p style=\"background: url({{.}})\">", text("/img/a b.png"), "<p style=\"background: url(/img/a%20b.png)\">", ""},
      {"V122", "<p style=\"background: url('{{.}}')\">", text("/x') ; y"),
       "<p style=\"background: url('/x%27%29%20;%20y')\">", ""},
      {"V123", "<style>/* {{.}} */ p { content: \"{{.}}\" }</style>", text("javascript:x"),
       "<style>   p { content: \"#ZgotmplZ\" }</style>", ""},
      {"URL part survives CSS strings", "<style>p { content: \"a{{.X}}\" } q { content: \"{{.Y}}\" }</style>",
       map({{"X", text("b")}, {"Y", text("javascript:x y")}}), "<style>p { content: \"ab\" } q { content: \"javascript\\3ax y\" }</style>",
       ""},
      {"URL part survives url()", "<style>p { a: url(/a{{.X}}) } q { b: url({{.Y}}) }</style>",
       map({{"X", text("b")}, {"Y", text("javascript:x y")}}), "<style>p { a: url(/ab) } q { b: url(javascript:x%20y) }</style>", ""},
  });
}

// One template may need different escaping at each call. In V124 the same body gives text, a
// filtered URL and a quoted JavaScript string. The other direction counts as well: in V125 the
// callee opens an attribute, and the caller's action after the call must be escaped for the place
// where the callee ended.
TEST(Escape, TemplateCalls) {
  // The last row follows a recursion that ends elsewhere than it starts. With X false and Y a
  // quote, the outer call runs the inner one, which writes only the opening of a title; the outer
  // call closes it, opens the second title and returns, and Y lands there as &#34;. This is right
  // only if the analysis finds that "r", entered in text, ends inside an attribute. In the row
  // before it, the x written after the first call must not make the second link count as already
  // begun.
  check({
      {"V124",
       "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .}}</p><a href=\"{{template \"v\" .}}\">x</a><script>var v = "
       "{{template \"v\" .}};</script>",
       text("javascript:x"), "<p>javascript:x</p><a href=\"#ZgotmplZ\">x</a><script>var v = \"javascript:x\";</script>", ""},
      {"V125", "{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}\">x</a>", text("javascript:x"),
       "<a href=\"#ZgotmplZ\">x</a>", ""},
      {"V126",
       "{{define \"list\"}}<ul>{{range .}}<li>{{.N}}{{template \"list\" .K}}</li>{{end}}</ul>{{end}}{{template \"list\" .}}",
       list({map({{"N", text("a<")}, {"K", list({map({{"N", text("b")}, {"K", Value()}})})}})}),
       "<ul><li>a&lt;<ul><li>b<ul></ul></li></ul></li></ul>", ""},
      {"same callee, same context twice", "{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}x\">{{template \"open\"}}{{.}}\">",
       text("javascript:x"), "<a href=\"x\"><a href=\"#ZgotmplZ\">", ""},
      {"recursion settles on the second attempt",
       "{{define \"r\"}}{{if .}}{{template \"r\" .X}}\">{{end}}<a title=\"{{end}}{{template \"r\" .}}{{.Y}}\">",
       map({{"X", Value::Bool(false)}, {"Y", text("\"")}}), "<a title=\"\"><a title=\"&#34;\">", ""},
  });
}

// These are refused for what the template says and not for what the data makes it do: V141 names
// an unknown template in a branch that never runs, and the {{break}} row loops over an empty list.
// In V139 the body has one quote, so a second pass would start inside the string that the first
// one opened.
TEST(Escape, Errors) {
  // An html call must be the last command of a pipeline (V140), and in an unquoted attribute even
  // that is refused, because it does not encode the space that would end the value (V135). After a
  // backslash the first character of a value would be taken as part of an escape (V137). The row
  // with growing contexts calls itself one template literal deeper each time, so no call repeats
  // an earlier context and only the nesting limit ends the analysis.
  check({
      {"V127", "{{if .}}<a href=\"{{end}}x\">", Value::Bool(true), "", "the branches of {{if}} end in different contexts"},
      {"V128", "<a href=\"{{if .C}}/p/{{else}}/s?q={{end}}{{.X}}\">", map({{"C", Value::Bool(true)}, {"X", text("y")}}), "",
       "{{.X}} appears where the URL part (path or query) is ambiguous"},
      {"V129", "<div title=\"{{.}}", text("x"), "", "template ends in a non-text context"},
      {"V130", "<script>var x = {{.}}", Value::Int(1), "", "template ends in a non-text context"},
      {"V131", "<p>x<!-- y", Value(), "", "template ends in a non-text context"},
      {"V132", "<a na\"me=x>", Value(), "", "is not allowed in an attribute name"},
      {"V133", "<a =\"x\">", Value(), "", "expected white space, an attribute name or the end of the tag"},
      {"V134", "<a title=x'y>", Value(), "", "\"'\" is not allowed in an unquoted attribute value: \"x'y\""},
      {"V135", "<p title={{. | html}}>", text("x"), "", "\"html\" is not allowed at this position of a pipeline"},
      {"V136", "<script>{{if .}}var x = 1{{end}}/-{{.}}/i.test(x)</script>", Value::Bool(true), "",
       "'/' could start a division or a regular expression: \"/-"},
      {"V137", "<script>var s = \"\\{{.}}\";</script>", text("x"), "", "action follows a backslash in a JavaScript string"},
      {"V138", "<script>var r = /[{{.}}]/;</script>", text("x"), "",
       "action inside a character class of a JavaScript regular expression"},
      {"V139", "<script>var x = [{{range .}}'{{.}},{{end}}]</script>", list({text("a")}), "", "when the {{range}} body repeats"},
      {"V140", "{{. | html | printf \"%s\"}}", text("x"), "", "\"html\" is not allowed at this position of a pipeline"},
      {"V141", "<p>{{if false}}{{template \"nope\" .}}{{end}}</p>", text("x"), "", "no such template \"nope\""},
      {"V142", "{{define \"t2\"}}{{if .T}}{{template \"t2\" .T}}{{end}}{{.H}}\",{{end}}<a title=\"{{template \"t2\" .}}\">",
       map({{"T", Value()}, {"H", text("h")}}), "", "cannot determine the context at the end of template \"t2\""},
      {"CSS backslash", "<style>p { content: \"\\{{.}}\" }</style>", text("x"), "", "action follows a backslash in a CSS string"},
      {"break joins", "{{range .}}{{if .}}<a href=\"{{break}}{{end}}\">{{end}}", list({}), "", "at {{break}}: "},
      {"contexts that keep growing", "{{define \"t\"}}`${ {{template \"t\"}} }`{{end}}<script>{{template \"t\"}}</script>",
       Value(), "", "template calls nested more than"},
      {"line of the failing text", "<p>\n\n<a title=x'y>", Value(), "", "t.html:3: "},
  });
}

// Titles that try every way out of their context.
const char* const kHostile[] = {
    "<b>marker</b>",
    "\"><script>marker()</script>",
    "' onmouseover='marker()",
    "\" onmouseover=\"marker()",
    "javascript:marker()",
    " JaVaScRiPt:marker()",
    "</script><script>marker()</script>",
    "</style><script>marker()</script>",
    "</title><script>marker()</script>",
    "</textarea><script>marker()</script>",
    "'; marker(); '",
    "\"; marker(); \"",
    "`; marker(); `",
    "${marker()}",
    "*/ marker() /*",
    "--> <script>marker()</script> <!--",
    "\\'; marker(); //",
    "\xC0\xBC" "script\xC0\xBE" "marker()",
    "\xE2\x80\xA8" "marker()",
    "a b=marker() c",
    "expression(marker())",
    "\\\"); marker(); //",
};

// Contexts where an action writes nothing.
const char* const kSilentContexts[] = {
    "<!-- {{.}} -->",
    "<script>/* {{.}} */</script>",
    "<style>// {{.}}\n</style>",
    "<a onclick=\"/* {{.}} */\">",
};

// Whether `out` still reads as `tpl` with the action's output confined: the text outside the
// action must be exactly the template text, and the inserted text must not contain what would
// end its context.
TEST(Escape, HostileValuesStayInTheirContext) {
  // A fixed seed, and the remainder of the raw numbers instead of a distribution: std::mt19937
  // gives the same sequence with every standard library, while the distributions do not, so a
  // failing title comes back on the next run.
  std::mt19937 rng(20240307);
  std::vector<std::string> titles(std::begin(kHostile), std::end(kHostile));
  // Random mixes of the dangerous pieces.
  const std::string pieces[] = {"<", ">", "\"", "'", "`", "/", "\\", "&", "=", " ", "script", "marker", ":",
                                "javascript:", "</script>", "-->", "\xFF", "\xE2\x80\xA8", "${", "}", "*/", "\n"};
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 8);
    // One to eight pieces per title, repeats allowed, so that markers which do nothing alone meet
    // in orders that the list above does not have.
    for (int j = 0; j < n; ++j) t += pieces[rng() % std::size(pieces)];
    titles.push_back(t);
  }
  // Runs every title through every context. A context must hold the action exactly as {{.}}, and
  // its own text must be such that the analysis leaves it unchanged, since it is compared with the
  // output byte for byte.
  for (const std::string_view ctx : kContextTemplates) {
    const std::size_t hole = ctx.find("{{.}}");
    const std::string before(ctx.substr(0, hole));
    // 5 is the length of {{.}}.
    std::string after(ctx.substr(hole + 5));
    // The probe is added to the expected tail and, below, to the template, so the markup that
    // follows the context is checked as well: a value that changed how it is read would change the
    // output there.
    after.append(kContextProbe);
    std::string tpl(ctx);
    tpl.append(kContextProbe);
    for (const std::string& title : titles) {
      const Rendered r = renderFile(tpl, Value::Text(title));
      // This and the next two checks are ASSERTs because the inserted text is found by length: it
      // is what remains of the output after the template text is taken from both ends, and it
      // means nothing if either end does not match.
      ASSERT_EQ(r.err, "") << ctx;
      ASSERT_TRUE(r.out.starts_with(before)) << ctx << " / " << title << "\n  " << r.out;
      ASSERT_TRUE(r.out.ends_with(after)) << ctx << " / " << title << "\n  " << r.out;
      const std::string inserted = r.out.substr(before.size(), r.out.size() - before.size() - after.size());
      // Read by the context tracker, the inserted text leaves the parser where the action
      // started: same state, same quoting, same element, same template-literal nesting.
      const Context c0 = Nudge(EscapeText(Context{}, before).context);
      // Reads the template text and the value in one go from a new Context, so that the value is
      // judged joined to what stands before it, as a browser would meet it.
      const Context c1 = EscapeText(Context{}, before + inserted).context;
      // Only these four parts must be equal. Others may rightly change: a value written at the
      // start of a URL, for one, leaves that URL begun.
      EXPECT_TRUE(c1.state == c0.state && c1.delim == c0.delim && c1.element == c0.element &&
                  c1.braceDepth == c0.braceDepth)
          << ctx << " / " << title << " -> " << inserted << "\n  " << ToString(c0) << " vs " << ToString(c1);
      // Nothing inserted may open a tag or end the surrounding quote, string or element.
      EXPECT_EQ(inserted.find('<'), std::string::npos) << ctx << " / " << title << " -> " << inserted;
      // The last character before the action. When it is a quote, that quote delimits the
      // attribute, string or template literal, and the value must not hold one like it; after <a
      // title=" this is the double quote.
      const char closer = before.back();
      if (closer == '"' || closer == '\'' || closer == '`') {
        EXPECT_EQ(inserted.find(closer), std::string::npos) << ctx << " / " << title << " -> " << inserted;
      }
      if (before.ends_with("=")) {  // unquoted value: no white space or `>`
        EXPECT_EQ(inserted.find_first_of(" \t\n\f\r>"), std::string::npos) << ctx << " / " << title << " -> " << inserted;
      }
      // Here the value would be an attribute name, so it is either refused or made of lower-case
      // letters and digits: no =, no space and no quote can turn it into more than one attribute.
      if (before.ends_with("<a ")) {  // attribute name
        EXPECT_TRUE(inserted == "ZgotmplZ" ||
                    inserted.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos)
            << ctx << " / " << title << " -> " << inserted;
      }
      // Unquoted, double-quoted and single-quoted links. Comparing the position with 0 limits the
      // check to the start of the URL, because the same word further on, after a slash, is an
      // ordinary part of a path.
      if (before.ends_with("href=") || before.ends_with("href=\"") || before.ends_with("href='")) {
        // the action starts the URL: no scheme that runs script
        EXPECT_FALSE(inserted.find("javascript:") == 0 || inserted.find(" JaVaScRiPt:") == 0)
            << ctx << " / " << title << " -> " << inserted;
      }
      if (before.starts_with("<iframe srcdoc=")) {
        // Decoded once, as the browser reads the document: still no markup, no quote of its own.
        const std::string doc = UnescapeHTML(inserted);
        EXPECT_EQ(doc.find('<'), std::string::npos) << ctx << " / " << title << " -> " << inserted;
        if (closer == '"') {
          EXPECT_EQ(doc.find('"'), std::string::npos) << ctx << " / " << title << " -> " << inserted;
        }
      }
      if (before.starts_with("<svg><")) {  // no animation value is a javascript: URL
        // Starts after the quote that opened the attribute, so the template's own text counts as
        // part of the list: "java" before the action and "script:x" from it would be found
        // together. Character references are decoded first, as a browser does before it reads the
        // value.
        const std::string values = UnescapeHTML(before.substr(before.rfind('"') + 1) + inserted);
        // Goes through the items between semicolons. In "/a;x" the first item ends at 2 and the
        // second, which has no semicolon after it, at the size 4; from is then 5 and the loop
        // ends.
        for (std::size_t from = 0; from <= values.size();) {
          std::size_t end = values.find(';', from);
          if (end == std::string::npos) end = values.size();
          std::string v;
          for (std::size_t i = from; i < end; ++i) {
            // As a signed char, a byte from 0x80 up would be negative: it would pass as a control
            // character in the test below, and std::tolower is not defined for it.
            const auto b = static_cast<unsigned char>(values[i]);
            // Reads the item as a browser reads a URL: control characters and spaces in front are
            // skipped, and tabs and line breaks are dropped wherever they stand. A space followed
            // by "Java", a tab and "Script:x" becomes "javascript:x".
            if ((v.empty() && b <= 0x20) || b == '\t' || b == '\n' || b == '\r') continue;
            v += static_cast<char>(std::tolower(b));
          }
          EXPECT_FALSE(v.starts_with("javascript:")) << ctx << " / " << title << " -> " << inserted;
          from = end + 1;
        }
      }
      if (before.ends_with("color: ")) {  // the value inside the attribute is HTML-escaped
        // Without the decoding, a harmless reference such as &#43; would fail because of its own
        // semicolon.
        EXPECT_EQ(UnescapeHTML(inserted).find_first_of("(){};\"'<>\\"), std::string::npos) << ctx << " / " << title << " -> " << inserted;
      }
    }
  }
  for (const char* ctx : kSilentContexts) {
    // Rendered with an empty value, so that the space or line break a dropped comment may leave is
    // part of the expected text and only an effect of the value can make a difference.
    const std::string want = renderFile(ctx, Value::Text("")).out;
    for (const std::string& title : titles) {
      EXPECT_EQ(renderFile(ctx, Value::Text(title)).out, want) << ctx << " / " << title;
    }
  }
}

TEST(Escape, CommittedAnalysisIsStableAcrossEntries) {
  // Every template of a set is analysed as an entry; a callee analysed in place by one entry
  // must not be analysed again from its rewritten text by another (the comment in "c" would
  // then no longer hide the action).
  Set set;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the file was
  // loaded. The action in "c" stands inside a comment and must therefore never write its value.
  ASSERT_FALSE(set.AddFile("a.html", "{{define \"c\"}}x<!-- {{.}} -->y{{end}}{{template \"c\" .}}"));
  ASSERT_FALSE(set.AddFile("b.html", "<p>{{template \"c\" .}}</p>"));
  set.Analyse();
  // Both files call "c" in HTML text, where it is analysed in place, and it is rendered last as an
  // entry of its own. The same stored template thus serves all three renders.
  for (const char* name : {"a.html", "b.html", "c"}) {
    StringSink w;
    EXPECT_FALSE(Render(set, name, Value::Text("SECRET"), w)) << name;
    EXPECT_EQ(w.out.find("SECRET"), std::string::npos) << name << ": " << w.out;
  }
}

// `depth` nested {{if}} around `inner`.
std::string nestedIfs(int depth, const std::string& inner) {
  // The condition is the constant true, so the inner text is written whatever the data: a depth of
  // 2 around x gives two opening ifs, x and two ends.
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{{if true}}";
  s += inner;
  for (int i = 0; i < depth; ++i) s += "{{end}}";
  return s;
}

TEST(Escape, DeepNestingFailsBeforeTheStackRunsOut) {
  // As deep as one template may nest, inside an attribute: analysed and rendered.
  const Rendered one = renderFile("<a title=\"" + nestedIfs(1000, "{{.}}") + "\">", text("\""));
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(one.out, "<a title=\"&#34;\">");

  // Nine such templates, each calling the next: the analysis stops with an escape error that
  // names the template it was in.
  std::string chain;
  // Each template nests 900 deep, less than the 1000 accepted above, so none of them fails by
  // itself. The analysis follows the calls, though, and t0 to t8 together come to 8100 levels. t8
  // writes the value and ends the chain, which leaves the depth and not a recursion as the reason
  // for the error.
  for (int i = 0; i < 9; ++i) {
    chain += "{{define \"t" + std::to_string(i) + "\"}}" +
             nestedIfs(900, i < 8 ? "{{template \"t" + std::to_string(i + 1) + "\" .}}" : "{{.}}") + "{{end}}";
  }
  chain += "<a title=\"{{template \"t0\" .}}\">";
  const Rendered deep = renderFile(chain, text("x"));
  EXPECT_EQ(deep.out, "");
  // With a start position of 0, rfind can match only at the beginning of the text. The name is
  // given up to its t only, so the test does not depend on which template of the chain reaches the
  // limit.
  EXPECT_EQ(deep.err.rfind("template: escaping \"t.html\": t", 0), 0u) << deep.err;
  EXPECT_NE(deep.err.find("nested too deeply to analyse"), std::string::npos) << deep.err;
}

TEST(Escape, LongInlineScriptsAndStylesAnalyseInLinearTime) {
  // Each line is several steps of the analysis. Were the end tag searched for at every step,
  // this would take many minutes.
  std::string script, style;
  for (int i = 0; i < 200000; ++i) {
    script += "var a = [1, 'x', \"y\"] / 2; // c\n";
    style += "p{color:red}/* c */\n";
  }
  const std::string tpl = "<script>" + script + "var v = {{.}};</script><style>" + style + "</style>";
  const Rendered r = renderFile(tpl, text("<"));
  EXPECT_EQ(r.err, "");
  // The value stands after the whole script, so its quoting is right only if the context was
  // followed correctly through all 200000 lines. The expected text also covers the change from
  // script to style.
  EXPECT_NE(r.out.find("var v = \"\\u003c\";</script><style>p{color:red}"), std::string::npos);
  // The space before the line break is what remains of the dropped CSS comment.
  EXPECT_TRUE(r.out.ends_with("p{color:red} \n</style>"));
}

TEST(Escape, NestedLoopsAreAnalysedOncePerLevel) {
  // Analysing each body twice per level would take 2^40 passes.
  std::string tpl;
  // Each level opens a link inside the loop, so the body holds both an action in a URL and,
  // further in, the next loop.
  for (int i = 0; i < 40; ++i) tpl += "{{range .}}<a href=\"/{{.}}\">";
  tpl += "{{.}}";
  for (int i = 0; i < 40; ++i) tpl += "</a>{{end}}";
  Value v = list({text("x")});
  // One list around the text and 39 more around that make 40 levels, one for each loop. Every list
  // has a single item, so the innermost body runs just once.
  for (int i = 0; i < 39; ++i) v = list({v});
  const Rendered r = renderFile(tpl, v);
  EXPECT_EQ(r.err, "");
  std::string tail = "<a href=\"/x\">x";
  for (int i = 0; i < 40; ++i) tail += "</a>";
  // Only the end is compared. At the outer levels the value is still a list and is written as such
  // into the links; in the innermost loop it is the text x.
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
}

// A template that ends inside an attribute is an error only when it is rendered by itself. Called
// from a.html, which writes the closing quote, the same template is fine, and the value after the
// call is escaped as a URL.
TEST(Escape, EndContextOnlyForEntries) {
  Set set;
  ASSERT_FALSE(set.AddFile("a.html", "{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}\">"));
  set.Analyse();
  StringSink w;
  EXPECT_FALSE(Render(set, "a.html", Value::Text("/x"), w));
  EXPECT_EQ(w.out, "<a href=\"/x\">");
  // A sink of its own, so that the empty output checked below belongs to the failed render and is
  // not mixed with the link written before.
  StringSink w2;
  Error err = Render(set, "open", Value::Text("/x"), w2);
  EXPECT_NE(err.Text().find("template ends in a non-text context"), std::string::npos) << err.Text();
  EXPECT_EQ(w2.out, "");
}

}  // namespace
}  // namespace web::htmltemplate::internal
