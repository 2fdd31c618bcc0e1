/*
 * Turns a text file of HTTP request vectors into exact request bytes and expected answers, and
 * replays them against a live server. Parse goes line by line: shapes become answer templates with
 * {param} holes, and each "want" of a case expands one into an Expected that later lines of the
 * case may adjust. Cases then selects by section and level, and RunHttpVectors sends each selected
 * request on a fresh connection and compares what comes back through ExpectAnswer. {length} holes
 * are filled last, once the bodies are final, so a template need not know its body's size.
 */
#include "platform/httpserver/testing/http_vectors.hpp"

#include "platform/base/ascii.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace web::httpserver {
namespace {

// The names an "at" line may use. Parse rejects others, since a misspelled level would otherwise
// match no caller of Cases and its case would silently never run.
constexpr std::string_view kLevels[] = {"server", "router", "binary"};
// Its answer must be the "article" shape with arguments 1 and a, which RunHttpVectors compares it
// with.
constexpr std::string_view kProbe = "GET /1/a HTTP/1.1\r\nHost: t\r\n\r\n";

// The bytes a TEXT stands for: \r \n \t \\ \xHH and \[COUNT TEXT].
Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return {"", Error("a backslash ends the text")};
    switch (s[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // Here i is at the x, so both digits must lie at i + 1 and i + 2. For \x41 the size is 4
        // and i is 1: 3 < 4 passes, and 4 * 16 + 1 gives 65, the letter A.
        if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
          return {"", Error("\\x needs two hexadecimal digits")};
        }
        out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
        i += 2;
        break;
      }
      case '[': {
        const std::size_t space = s.find(' ', i);
        const std::size_t close = s.find(']', i);
        // The first space ends the count and the first ] ends the text, so the text may hold
        // spaces but no ]. A ] before the space means that the count has no text.
        if (space == std::string_view::npos || close == std::string_view::npos || close < space) {
          return {"", Error("\\[ needs a count, a space, a text and ]")};
        }
        std::size_t count = 0;
        for (const char c : s.substr(i + 1, space - i - 1)) {
          if (c < '0' || c > '9') return {"", Error("\\[ needs a count of digits")};
          count = count * 10 + static_cast<std::size_t>(c - '0');
        }
        // The text is repeated as it stands, with no escapes read inside it. For \[3 ab] the count
        // is 3 and the unit "ab", giving "ababab"; i then moves to the ] so that the loop goes on
        // after it.
        const std::string_view unit = s.substr(space + 1, close - space - 1);
        for (std::size_t n = 0; n < count; ++n) out += unit;
        i = close;
        break;
      }
      default:
        return {"", Error(std::string("unknown escape \\") + s[i])};
    }
  }
  return {std::move(out), {}};
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, as an empty one matches at every position and the loop
// would not end; the callers pass a name in braces.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Applies one answer line ("status", "version", "field", "nofield", "body", "head") to `e`;
// false when `key` is no answer key.
Result<bool> applyAnswerLine(Expected& e, std::string_view key, const std::string& text) {
  if (key == "status") {
    e.status = text;
  } else if (key == "version") {
    e.version = text;
  } else if (key == "field") {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return {false, Error("a field needs NAME: VALUE")};
    // One space after the colon is a separator and any further ones belong to the value. "A: b"
    // and "A:b" both give "b", and "A:" gives an empty value, because the start then equals the
    // text's size.
    const std::size_t value = colon + 1 < text.size() && text[colon + 1] == ' ' ? colon + 2 : colon + 1;
    // With replaces a field of the same name, so a case can override what its shape set, and an
    // Expected built this way holds each name once.
    e = e.With(std::string_view(text).substr(0, colon), std::string_view(text).substr(value));
  } else if (key == "nofield") {
    std::erase_if(e.fields, [&text](const auto& f) { return EqualsIgnoreCase(f.first, text); });
  } else if (key == "body") {
    e.body = text;
  } else if (key == "head") {
    e.head = true;
  } else {
    // An unknown key is no error here: the caller knows whether it stands in a shape or a case and
    // words the message.
    return {false, {}};
  }
  return {true, {}};
}

// Must run after the last line that can change the body. It counts the body even for a HEAD
// answer, whose fields describe a body that is not sent: with the body "hi", "{length}" becomes
// "2".
void resolveLength(Expected& e) {
  for (auto& f : e.fields) f.second = replaceAll(f.second, "{length}", std::to_string(e.body.size()));
}

}  // namespace

Expected Expected::With(std::string_view name, std::string_view value) const {
  Expected e = *this;
  for (auto& f : e.fields) {
    if (EqualsIgnoreCase(f.first, name)) {
      f.second = value;
      return e;
    }
  }
  e.fields.emplace_back(name, value);
  return e;
}

Result<HttpVectors> HttpVectors::Load() {
  // Binary mode keeps the platform from translating line ends, so the bytes reach Parse as they
  // are stored.
  std::ifstream in(WEB_HTTP_VECTORS_FILE, std::ios::binary);
  if (!in) return {{}, Error("cannot read " WEB_HTTP_VECTORS_FILE)};
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

const HttpVectors& HttpVectors::Shared() {
  // The file is loaded on the first call only, but its error is reported on every call, so each
  // test that depends on it fails and not just the first.
  static const Result<HttpVectors> file = Load();
  if (file.err) ADD_FAILURE() << file.err.Text();
  return file.value;
}

Result<HttpVectors> HttpVectors::Parse(std::string_view text) {
  HttpVectors file;
  std::string section;
  ShapeDef* shape = nullptr;
  HttpVector* vector = nullptr;
  int lineNo = 0;
  auto fail = [&lineNo](const std::string& what) {
    return Result<HttpVectors>{{}, Error("http_vectors.txt line " + std::to_string(lineNo) + ": " + what)};
  };
  while (!text.empty()) {
    ++lineNo;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A line of spaces only makes find_first_not_of return npos; the min turns that into the
    // line's size, which empties the line so that it is skipped below.
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view raw = space == std::string_view::npos ? "" : line.substr(space + 1);

    // The pointers go into vectors that grow only on "shape" and "case" lines. Dropping both here
    // means that neither is used after a reallocation, and that a directive after a new section
    // belongs to no earlier case.
    if (key == "section" || key == "shape" || key == "case") {
      shape = nullptr;
      vector = nullptr;
    }
    if (key == "section") {
      section = raw;
    } else if (key == "shape") {
      ShapeDef& s = file.shapes_.emplace_back();
      std::istringstream words{std::string(raw)};
      words >> s.name;
      for (std::string p; words >> p;) s.params.push_back(p);
      shape = &s;
    } else if (key == "case") {
      HttpVector& v = file.cases_.emplace_back();
      v.section = section;
      v.name = raw;
      vector = &v;
    } else if (shape != nullptr) {
      auto [unescaped, err] = unescape(raw);
      if (err) return fail(err.Text());
      // The line is tried on a throwaway answer so that a mistake is reported at the shape's own
      // line; where shapes are expanded, the result of applyAnswerLine is discarded.
      Expected probe;
      auto [known, lineErr] = applyAnswerLine(probe, key, unescaped);
      if (lineErr) return fail(lineErr.Text());
      if (!known) return fail("a shape holds answer lines only, not \"" + std::string(key) + "\"");
      shape->lines.emplace_back(key, std::move(unescaped));
    } else if (vector == nullptr) {
      return fail("\"" + std::string(key) + "\" outside a shape or a case");
    } else if (key == "at") {
      std::istringstream words{std::string(raw)};
      for (std::string level; words >> level;) {
        if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) {
          return fail("unknown level " + level);
        }
        vector->levels.push_back(level);
      }
    } else if (key == "send") {
      auto [bytes, err] = unescape(raw);
      if (err) return fail(err.Text());
      // Several "send" lines join into one request with nothing put between them, so line ends
      // must be written out as \r\n.
      vector->request += bytes;
    } else if (key == "halfclose") {
      vector->halfClose = true;
    } else if (key == "then") {
      if (raw != "open" && raw != "closed") return fail("then is open or closed");
      vector->keptOpen = raw == "open";
    } else if (key == "want") {
      const std::size_t nameEnd = raw.find(' ');
      const std::string_view name = raw.substr(0, nameEnd);
      std::string_view rest = nameEnd == std::string_view::npos ? "" : raw.substr(nameEnd + 1);
      // Only shapes defined above this line are found, and of two with one name the first is
      // taken.
      const auto def = std::find_if(file.shapes_.begin(), file.shapes_.end(),
                                    [name](const ShapeDef& s) { return s.name == name; });
      if (def == file.shapes_.end()) return fail("no shape " + std::string(name));
      std::vector<std::string> args;
      for (std::size_t i = 0; i < def->params.size(); ++i) {
        // The last parameter takes the rest of the line, spaces included. With two parameters and
        // "1 a b", the first ends at the space and is "1", and the second is "a b".
        const std::size_t end = i + 1 == def->params.size() ? std::string_view::npos : rest.find(' ');
        if (rest.empty()) return fail("shape " + def->name + " takes " + std::to_string(def->params.size()) + " arguments");
        auto [arg, err] = unescape(rest.substr(0, end));
        if (err) return fail(err.Text());
        args.push_back(std::move(arg));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      }
      // Text can be left over only when the shape has no parameters, since a last parameter takes
      // everything.
      if (!rest.empty()) return fail("too many arguments for shape " + def->name);
      Expected e;
      for (const auto& [lineKey, lineText] : def->lines) {
        std::string t = lineText;
        for (std::size_t i = 0; i < args.size(); ++i) t = replaceAll(t, "{" + def->params[i] + "}", args[i]);
        (void)applyAnswerLine(e, lineKey, t);
      }
      vector->wants.push_back(std::move(e));
    } else {
      auto [unescaped, err] = unescape(raw);
      if (err) return fail(err.Text());
      // Any other key changes the latest "want" of the case, so the order of lines decides which
      // answer it adjusts.
      if (vector->wants.empty()) return fail("\"" + std::string(key) + "\" before any want");
      auto [known, lineErr] = applyAnswerLine(vector->wants.back(), key, unescaped);
      if (lineErr) return fail(lineErr.Text());
      if (!known) return fail("unknown directive \"" + std::string(key) + "\"");
    }
  }
  // This waits until all lines are read, because a "body" line may follow the "want" whose field
  // holds {length}.
  for (HttpVector& v : file.cases_) {
    for (Expected& e : v.wants) resolveLength(e);
  }
  return {std::move(file), {}};
}

std::vector<HttpVector> HttpVectors::Cases(std::string_view section, std::string_view level) const {
  std::vector<HttpVector> out;
  for (const HttpVector& v : cases_) {
    if (v.section == section && std::find(v.levels.begin(), v.levels.end(), level) != v.levels.end()) {
      out.push_back(v);
    }
  }
  return out;
}

// Arguments go in as given, without the unescaping that Parse applies to those of a "want" line.
Expected HttpVectors::Shape(std::string_view name, std::vector<std::string> args) const {
  const auto def =
      std::find_if(shapes_.begin(), shapes_.end(), [name](const ShapeDef& s) { return s.name == name; });
  Expected e;
  if (def == shapes_.end() || def->params.size() != args.size()) {
    ADD_FAILURE() << "no shape " << name << " with " << args.size() << " arguments";
    return e;
  }
  for (const auto& [key, text] : def->lines) {
    std::string t = text;
    for (std::size_t i = 0; i < args.size(); ++i) t = replaceAll(t, "{" + def->params[i] + "}", args[i]);
    (void)applyAnswerLine(e, key, t);
  }
  resolveLength(e);
  return e;
}

// The pattern checks the form, not the calendar: the weekday is not compared with the date. It is
// compiled once, on the first call.
bool IsHttpDate(const std::string& value) {
  static const std::regex re(
      "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT$");
  return std::regex_match(value, re);
}

void ExpectAnswer(const std::optional<Response>& got, const Expected& want) {
  // ASSERT_TRUE leaves only this function, which keeps the lines below from reading an empty
  // optional; the caller's loop goes on.
  ASSERT_TRUE(got.has_value()) << "no answer";
  EXPECT_EQ(got->version, want.version);
  EXPECT_EQ(std::to_string(got->status) + " " + got->reason, want.status);
  std::vector<std::pair<std::string, std::string>> fields;
  int dates = 0;
  for (const auto& [name, value] : got->fields) {
    if (name == "Date") {
      ++dates;
      EXPECT_TRUE(IsHttpDate(value)) << value;
    } else {
      fields.emplace_back(name, value);
    }
  }
  EXPECT_EQ(dates, 1) << "Date fields";
  std::vector<std::pair<std::string, std::string>> wanted = want.fields;
  // Sorting both sides makes the order of fields irrelevant, while a repeated or surplus field
  // still shows as a difference.
  std::sort(fields.begin(), fields.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(fields, wanted);
  EXPECT_EQ(got->body, want.head ? "" : want.body);
}

void RunHttpVectors(std::uint16_t port, const HttpVectors& file, const std::vector<HttpVector>& vectors) {
  // An empty selection would otherwise pass without having tested anything, for example after a
  // section was renamed.
  EXPECT_FALSE(vectors.empty()) << "no vectors selected";
  const Expected probe = file.Shape("article", {"1", "a"});
  for (const HttpVector& v : vectors) {
    SCOPED_TRACE(v.name);
    Client c(port);
    ASSERT_TRUE(c.Connected());
    c.Send(v.request);
    if (v.halfClose) c.ShutdownWrite();
    // Answers are read in the order of the wants. Read must be told of a HEAD answer, or it would
    // wait for the body that the fields announce.
    for (const Expected& w : v.wants) ExpectAnswer(c.Read(w.head), w);
    // Either branch also catches surplus bytes after the last wanted answer: on a kept connection
    // they would be read in place of the probe's answer, and on a closed one they remain in
    // Pending.
    if (v.keptOpen) {
      c.Send(kProbe);
      ExpectAnswer(c.Read(), probe);
    } else {
      EXPECT_TRUE(c.Closed());
      EXPECT_EQ(c.Pending(), "");
    }
  }
}

}  // namespace web::httpserver
