/*
 * Checks how a set joins files, when it agrees to render, and that analysis copies stay apart from
 * named templates. The tests mostly follow the order a caller must keep: add files, analyse, then
 * render by name and compare output and error text. Each builds its own set, so no state passes
 * between them. Some leave out a step or repeat it to pin down what happens then, and two reach
 * into the set through the internal reader and writer.
 */
#include "platform/htmltemplate/htmltemplate.hpp"

#include "platform/htmltemplate/internal/context.hpp"
#include "platform/htmltemplate/internal/set_access.hpp"

#include "platform/htmltemplate/testing/string_sink.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web::htmltemplate {
namespace {

struct Rendered {
  std::string out;
  std::string err;
};

// Keeps the output even when rendering fails, so a test can also check that a refused render wrote
// nothing.
Rendered renderName(const Set& set, std::string_view name, const Value& data) {
  StringSink sink;
  Rendered r;
  if (Error e = Render(set, name, data, sink)) r.err = e.Text();
  r.out = sink.out;
  return r;
}

TEST(Set, LaterFilesReplaceNonEmptyDefinitionsOnly) {
  Set set;
  ASSERT_FALSE(set.AddFile("base.html",
                           "<!DOCTYPE html>\n"
                           "{{define \"homeHTML\"}}<h1>{{.title}}</h1>{{template \"footer\" .}}{{end}}\n"
                           "{{define \"footer\"}}<footer>stari</footer>{{end}}\n"));
  // The second file wins by being added later, not by its name. Its footer has text and replaces
  // the first one; its homeHTML holds only white space and a comment, so the earlier body stays.
  ASSERT_FALSE(set.AddFile("zz.html",
                           "{{define \"footer\"}}<footer>novi {{.title}}</footer>{{end}}\n"
                           "{{define \"homeHTML\"}}\n"
                           "  {{/* prazno */}}\n"
                           "{{end}}\n"));
  set.Analyse();
  const Data data{{"title", Value::Text("Pocetna")}};
  struct Case {
    const char* name;
    std::string want;
    std::string err;
  };
  // The text outside the definitions becomes the file's own template. For base.html that is the
  // doctype line plus the newline after each of two {{end}}s, three newlines in all. The body of
  // zz.html is just two newlines, yet it is stored, because no template of that name existed
  // before.
  const Case cases[] = {
      {"homeHTML", "<h1>Pocetna</h1><footer>novi Pocetna</footer>", ""},
      {"footer", "<footer>novi Pocetna</footer>", ""},
      {"base.html", "<!DOCTYPE html>\n\n\n", ""},
      {"zz.html", "\n\n", ""},
      {"nope", "", "template \"nope\" is not defined"},
      {"", "", "template \"\" has no body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendered r = renderName(set, c.name, data);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, c.err);
  }
  // The order is by bytes, with the nameless template first. The replaced names appear once.
  EXPECT_EQ(set.Names(), (std::vector<std::string>{"", "base.html", "footer", "homeHTML", "zz.html"}));
}

TEST(Set, DefinitionsWithinOneFile) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    const char* render;
    std::string want;
    std::string loadErr;
  };
  // Within one file, two bodies with content clash, whereas an empty one yields whichever comes
  // first. In the first self.html case the text around the define is only white space, so the
  // define supplies the body; in the second, the Y counts as content and the load fails.
  const Case cases[] = {
      {"two non-empty bodies", "dup.html", "{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}", "a", "",
       "template: dup.html:1: template \"a\" is defined twice in this file"},
      {"an empty body first gives way", "e.html", "{{define \"a\"}} {{end}}{{define \"a\"}}2{{end}}", "a", "2", ""},
      {"an empty body later is ignored", "e.html", "{{define \"a\"}}1{{end}}{{define \"a\"}}{{/* c */}}{{end}}", "a",
       "1", ""},
      {"a define supplies the file's own body", "self.html", " \n{{define \"self.html\"}}X{{end}}\n", "self.html",
       "X", ""},
      {"the file's own body clashes with a define", "self.html", "Y{{define \"self.html\"}}X{{end}}", "self.html", "",
       "template \"self.html\" is defined twice in this file"},
      {"block defines its body", "b.html", "{{block \"b\" .}}B{{end}}", "b", "B", ""},
      {"block clashes with a define", "b.html", "{{block \"b\" .}}B{{end}}{{define \"b\"}}C{{end}}", "b", "",
       "template \"b\" is defined twice in this file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set set;
    const Error err = set.AddFile(c.file, c.content);
    if (!c.loadErr.empty()) {
      // Searched for as a part of the text, since some cases leave out the file and line prefix. A
      // case that fails to load has nothing to render.
      EXPECT_NE(err.Text().find(c.loadErr), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    set.Analyse();
    const Rendered r = renderName(set, c.render, Value());
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Set, FailedFileLeavesTheSetUnchanged) {
  Set set;
  ASSERT_FALSE(set.AddFile("a.html", "{{define \"x\"}}old{{end}}"));
  // The new x is complete before the parser fails on the {{if}} without a value, so this would
  // catch a set that took over definitions one at a time.
  const Error err = set.AddFile("b.html", "{{define \"x\"}}new{{end}}{{define \"y\"}}{{if}}{{end}}");
  EXPECT_EQ(err.Text(), "template: b.html:1: missing value for if");
  set.Analyse();
  EXPECT_EQ(renderName(set, "x", Value()).out, "old");
  EXPECT_EQ(renderName(set, "y", Value()).err, "template \"y\" is not defined");
  EXPECT_EQ(renderName(set, "b.html", Value()).err, "template \"b.html\" is not defined");
}

TEST(Set, CalleesMayComeFromLaterFiles) {
  Set set;
  // part is unknown at this point and the file still loads: calls are looked up no earlier than
  // Analyse.
  ASSERT_FALSE(set.AddFile("page.html", "{{define \"page\"}}[{{template \"part\" .}}]{{end}}"));
  ASSERT_FALSE(set.AddFile("part.html", "{{define \"part\"}}{{.}}{{end}}"));
  set.Analyse();
  EXPECT_EQ(renderName(set, "page", Value::Text("p")).out, "[p]");
}

TEST(Set, RenderingUnanalysedTemplatesIsRefused) {
  Set set;
  ASSERT_FALSE(set.AddFile("a.html", "{{.}}"));
  // Without analysis the action has no escapers, and running it would print the tag as it stands.
  EXPECT_EQ(renderName(set, "a.html", Value::Text("<b>")).out, "");
  set.Analyse();
  EXPECT_EQ(renderName(set, "a.html", Value::Text("<b>")).out, "&lt;b&gt;");
  // Adding a file makes the whole set unanalysed, so a.html would be refused again too, not just
  // the new template.
  ASSERT_FALSE(set.AddFile("b.html", "{{.}}"));
  const Rendered r = renderName(set, "b.html", Value::Text("<b>"));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

TEST(Set, DerivedCopiesAreNoEntries) {
  Set set;
  ASSERT_FALSE(set.AddFile("a.html", "x"));
  set.Analyse();
  internal::SetWriter trees(set);
  // AddDerived takes ownership, so it gets a clone; the set still owns the source tree.
  trees.AddDerived("copy", CloneTree(*trees.Source("a.html")));
  EXPECT_NE(trees.FindDerived("copy"), nullptr);
  EXPECT_EQ(renderName(set, "copy", Value()).err, "template \"copy\" is not defined");
  EXPECT_EQ(set.Names(), (std::vector<std::string>{"", "a.html"}));
}

TEST(Set, UnicodeWhiteSpaceIsAnEmptyBody) {
  struct Case {
    const char* body;
    std::string want;
  };
  // The first three bodies count as empty and leave "kept" in place. The last two count as
  // content, so they replace it and come out byte for byte.
  const Case cases[] = {
      {"\xC2\xA0", "kept"},                    // U+00A0
      {" \xC2\x85\xE2\x80\x83\t", "kept"},     // U+0085, U+2003
      {"\xE2\x80\xA8\xE3\x80\x80\xE1\x9A\x80", "kept"},  // U+2028, U+3000, U+1680
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},      // U+200B is no white space
      {"\xC2", "\xC2"},                      // nor is an invalid byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Set set;
    ASSERT_FALSE(set.AddFile("a.html", "{{define \"t\"}}kept{{end}}"));
    ASSERT_FALSE(set.AddFile("b.html", std::string("{{define \"t\"}}") + c.body + "{{end}}"));
    set.Analyse();
    EXPECT_EQ(renderName(set, "t", Value()).out, c.want);
  }
}

TEST(Set, NoTemplateNameReachesTheAnalysisCopies) {
  // Any byte may be part of a name, NUL included.
  Set set;
  // The doubled backslash leaves \x00 for the template parser to decode, so the name is a NUL byte
  // followed by t. It must stay distinct from plain t.
  ASSERT_FALSE(set.AddFile("f.html", "{{define \"\\x00t\"}}EVIL{{end}}{{define \"t\"}}good{{end}}{{template \"t\"}}"));
  ASSERT_FALSE(set.AddFile("g.html", "<p title=\"{{template \"\\x00t\"}}\">{{template \"t\"}}</p>"));
  set.Analyse();
  EXPECT_EQ(renderName(set, "f.html", Value()).out, "good");
  EXPECT_EQ(renderName(set, "g.html", Value()).out, "<p title=\"EVIL\">good</p>");
  // The length is given because a plain C string would end at the NUL and ask for the nameless
  // template.
  EXPECT_EQ(renderName(set, std::string("\0t", 2), Value()).out, "EVIL");

  // A template named like the copy made for a call inside an attribute.
  internal::Context attr;
  attr.state = internal::State::kAttr;
  attr.delim = internal::Delim::kDoubleQuote;
  // Builds the key under which the analysis stores its copy of t for a double-quoted attribute:
  // the name, a NUL, then the context as text.
  std::string copyName = "t";
  copyName.push_back('\0');
  copyName += internal::ToString(attr);
  const std::string impostor = "{{define `" + copyName + "`}}EVIL{{end}}";
  Set set2;
  ASSERT_FALSE(set2.AddFile("p.html", "{{define \"t\"}}{{.}}{{end}}<a title=\"{{template \"t\" .}}\">"));
  ASSERT_FALSE(set2.AddFile("q.html", impostor));
  set2.Analyse();
  // Shows that a copy really exists under this key. If the key were spelled differently, the
  // checks below would pass without testing a clash.
  ASSERT_NE(internal::SetReader(set2).FindDerived(copyName), nullptr);
  // The call inside the attribute must use the copy of t and not the entry of the same name, which
  // would print EVIL.
  EXPECT_EQ(renderName(set2, "p.html", Value::Text("\"x")).out, "<a title=\"&#34;x\">");
  EXPECT_EQ(renderName(set2, copyName, Value()).out, "EVIL");
}

TEST(Set, AnalysingAgainStartsFromTheParsedText) {
  Set set;
  // p calls t inside an attribute and again as text, so a stale copy of either kind would show in
  // the output. The HTML comment is expected to vanish.
  ASSERT_FALSE(set.AddFile("a.html",
                           "{{define \"t\"}}old{{end}}"
                           "{{define \"p\"}}<a title=\"{{template \"t\"}}\">{{template \"t\"}}|{{. | html}}<!-- c -->{{end}}"));
  set.Analyse();
  // The plus sign tells the escapers apart: the one for HTML text writes it as a character
  // reference, the html builtin leaves it alone.
  const Value data = Value::Text("a+b");
  EXPECT_EQ(renderName(set, "p", data).out, "<a title=\"old\">old|a+b");
  // A later file replaces t; the callers' copies of t follow, and p is analysed from its
  // source again (its trailing html stays the builtin).
  ASSERT_FALSE(set.AddFile("b.html", "{{define \"t\"}}new{{end}}"));
  set.Analyse();
  EXPECT_EQ(renderName(set, "p", data).out, "<a title=\"new\">new|a+b");
  // Analysing twice with no new file in between must not stack escapers on the earlier result.
  set.Analyse();
  EXPECT_EQ(renderName(set, "p", data).out, "<a title=\"new\">new|a+b");
  EXPECT_EQ(renderName(set, "t", data).out, "new");
}

}  // namespace
}  // namespace web::htmltemplate
