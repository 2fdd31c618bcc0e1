/*
 * Pins down how request bytes become a parsed head, how chunked bodies are framed, and how early
 * answers, dates and header edits look. Most tests are tables: a row holds the input and the
 * expected outcome, and a loop runs it under a trace that identifies the row. Head tests go
 * through the parse helper, which lets HeadScanner find where the head starts and ends and gives
 * ParseHead just those bytes. The scanner and the chunk reader keep state between calls, so both
 * are run on whole input and again byte by byte, with a fresh object each time.
 */
#include "platform/httpserver/internal/chunked.hpp"
#include "platform/httpserver/internal/head.hpp"
#include "platform/httpserver/internal/status.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace web::httpserver::internal {
namespace {

using namespace std::string_literals;

// Scans `bytes` as one arriving request and parses the head it finds.
ParsedHead parse(std::string_view bytes) {
  // Scan's result counts from the start of the buffer, leading empty lines included, so Skipped is
  // taken off both the start and the length. For "\r\nget ..." the head begins at offset 2.
  HeadScanner scan;
  const std::size_t len = scan.Scan(bytes);
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_GT(len, 0u) << "head incomplete: " << bytes;
  return ParseHead(bytes.substr(scan.Skipped(), len - scan.Skipped()));
}

TEST(ParseHead, ChecksInOrderAndPicksTheEarlyAnswer) {
  struct Case {
    const char* name;
    // Some rows split a literal after \x01, as in "\x01" "b": a hex escape takes every hex digit
    // that follows, so "\x01b" would be one character.
    std::string bytes;
    // 0 when the head is accepted, otherwise the status to answer with.
    int status;
    std::string detail;
  };
  // Most rows break one rule or show its accepted neighbour: a length of 2^63-1 passes and 2^63 is
  // refused, one length given twice passes and two different ones fail. The rows at the end break
  // two rules at once, and the answer shows which check comes first. A repeated Host beats a bad
  // transfer coding, which beats the version, then a missing Host, field names, field values and
  // last Expect. In "names before values" the bad value stands on an earlier line than the bad
  // name, yet the name is reported, so names are checked over all lines first.
  const Case cases[] = {
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"cut escape", "GET /a%2 HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"escape at end", "GET /a% HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"1.0 needs no host", "GET / HTTP/1.0\r\n\r\n", 0, ""},
      {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0, ""},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "malformed Host header"},
      {"host with at", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", 400, "malformed Host header"},
      {"host literal", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 0, ""},
      {"2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, "unsupported protocol version"},
      {"0.9", "GET / HTTP/0.9\r\nHost: t\r\n\r\n", 505, "unsupported protocol version"},
      {"preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "unsupported protocol version"},
      {"1.2 served", "GET / HTTP/1.2\r\nHost: t\r\n\r\n", 0, ""},
      {"lower-case version", "GET / http/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"short version", "GET / HTTP/1\r\nHost: t\r\n\r\n", 400, ""},
      {"two-digit major", "GET / HTTP/01.1\r\nHost: t\r\n\r\n", 400, ""},
      {"no version", "GET /\r\n\r\n", 400, ""},
      {"bare target", "GET foo HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"colon target", "GET :x HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"scheme without //", "GET http:foo HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"bad method byte", "G@T / HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"space before line end", "GET / HTTP/1.1 \r\nHost: t\r\n\r\n", 400, ""},
      {"tab separator", "GET\t/ HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"CTL in target", "GET /a\x01" "b HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"CR in request line", "GET / HTTP/1.1\r\r\nHost: t\r\n\r\n", 400, ""},
      {"line without colon", "GET / HTTP/1.1\r\nHost: t\r\nFoo\r\n\r\n", 400, ""},
      {"empty name", "GET / HTTP/1.1\r\nHost: t\r\n: x\r\n\r\n", 400, ""},
      {"space before colon", "GET / HTTP/1.1\r\nHost: t\r\nFoo : bar\r\n\r\n", 400, "invalid header name"},
      {"CTL in value", "GET / HTTP/1.1\r\nHost: t\r\nFoo: a\x01" "b\r\n\r\n", 400, "invalid header value"},
      {"bare CR in value", "GET / HTTP/1.1\r\nHost: t\r\nFoo: a\rb\r\n\r\n", 400, "invalid header value"},
      {"tab in value", "GET / HTTP/1.1\r\nHost: t\r\nFoo: a\tb\r\n\r\n", 0, ""},
      {"high bytes in value", "GET / HTTP/1.1\r\nHost: t\r\nFoo: \xC5\xBE\r\n\r\n", 0, ""},
      {"first field folded", "GET / HTTP/1.1\r\n Host: t\r\n\r\n", 400, ""},
      {"fold", "GET / HTTP/1.1\r\nHost: t\r\nFoo: a\r\n b\r\n\r\n", 0, ""},
      {"bare LF", "GET / HTTP/1.1\nHost: t\n\n", 0, ""},
      {"leading empty lines", "\r\n\n\r\nGET /nope HTTP/1.1\r\nHost: t\r\n\r\n", 0, ""},
      {"gzip", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501, ""},
      {"gzip, chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, ""},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501, ""},
      {"identity", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 501, ""},
      {"chunked any case", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ChUnKeD\r\n\r\n", 0, ""},
      {"1.0 ignores te kind", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", 0, ""},
      {"length abc", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400, ""},
      {"length +5", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: +5\r\n\r\n", 400, ""},
      {"length -1", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400, ""},
      {"length list", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5, 5\r\n\r\n", 400, ""},
      {"lengths differ", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, ""},
      {"length empty", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n\r\n", 400, ""},
      {"length 2^63", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9223372036854775808\r\n\r\n", 400, ""},
      {"length 2^63-1", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9223372036854775807\r\n\r\n", 0, ""},
      {"same length twice", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0, ""},
      {"expect foo", "GET / HTTP/1.1\r\nHost: t\r\nExpect: foo\r\n\r\n", 417, ""},
      {"expect foo in 1.0", "GET / HTTP/1.0\r\nExpect: foo\r\n\r\n", 417, ""},
      {"expect empty", "GET / HTTP/1.1\r\nHost: t\r\nExpect:\r\n\r\n", 0, ""},
      {"options star", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 0, ""},
      {"options star without host", "OPTIONS * HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"connect without host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", 0, ""},
      {"absolute needs host", "GET http://example.com/ HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"bad port", "GET http://h:8x/ HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"bad ipv6", "GET http://[zz::1]/ HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"host byte", "GET http://a<b/ HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      // Order: a malformed target or field in an HTTP/2.0 request is 400, framing beats 505.
      {"2.0 bad target", "GET /%zz HTTP/2.0\r\nHost: t\r\n\r\n", 400, ""},
      {"2.0 bad length", "GET / HTTP/2.0\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400, ""},
      {"2.0 gzip", "GET / HTTP/2.0\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501, ""},
      {"two hosts before te", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n", 400, ""},
      {"te before missing host", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, ""},
      {"505 before missing host", "GET / HTTP/3.0\r\n\r\n", 505, "unsupported protocol version"},
      {"host before names", "GET / HTTP/1.1\r\nFoo : x\r\n\r\n", 400, "missing required Host header"},
      {"names before values", "GET / HTTP/1.1\r\nHost: t\r\nA: \x01\r\nB : x\r\n\r\n", 400, "invalid header name"},
      {"values before expect", "GET / HTTP/1.1\r\nHost: t\r\nExpect: foo\r\nA: \x7F\r\n\r\n", 400, "invalid header value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedHead ph = parse(c.bytes);
    EXPECT_EQ(ph.status, c.status);
    // Compared for each row, so an empty detail means that none may be given, not that it is
    // ignored.
    EXPECT_EQ(ph.detail, c.detail);
  }
}

TEST(ParseHead, FillsTheRequest) {
  // One request covers several rules. The method keeps its case. The path is decoded once: %2F
  // becomes '/', %25 becomes '%' and leaves "%41" as text, and '+' stays. The query is not
  // decoded, so "%zz" is allowed there, and '#' does not end it.
  const ParsedHead ph = parse("\r\nget /a%2Fb/%2541+c?q=%zz#x HTTP/1.1\r\nHost: t\r\nFoo:  a \r\n\t b \r\nfoo: 2\r\n\r\n");
  ASSERT_EQ(ph.status, 0);
  EXPECT_EQ(ph.req.method, "get");
  EXPECT_EQ(ph.req.target, "/a%2Fb/%2541+c?q=%zz#x");
  EXPECT_EQ(ph.req.form, TargetForm::kOrigin);
  EXPECT_EQ(ph.req.path, "/a/b/%41+c");
  EXPECT_EQ(ph.req.rawQuery, "q=%zz#x");
  EXPECT_TRUE(ph.req.hasQuery);
  EXPECT_EQ(ph.req.minor, 1);
  // Host, Foo and foo: fields with equal names stay separate and in order of arrival. Get ignores
  // case and returns the first of them.
  ASSERT_EQ(ph.req.header.Fields().size(), 3u);
  EXPECT_EQ(*ph.req.header.Get("FOO"), "a  b");  // the fold is one SP, the rest kept
  EXPECT_EQ(ph.req.header.Fields()[2].value, "2");

  struct Case {
    std::string target;
    TargetForm form;
    std::string scheme, authority, path, query;
    // Tells "/a?" from "/a", which both have an empty query.
    bool hasQuery;
  };
  // The scheme is lower-cased, but the authority keeps its case, user part and port. Dot segments
  // stay as sent, and an absolute target without a path gives an empty path, not "/". The row with
  // %00 builds its expected path with an explicit length of 3, since a plain literal would end at
  // the zero byte.
  const Case cases[] = {
      {"/", TargetForm::kOrigin, "", "", "/", "", false},
      {"/a?", TargetForm::kOrigin, "", "", "/a", "", true},
      {"/a#b", TargetForm::kOrigin, "", "", "/a#b", "", false},
      {"/%00%ff", TargetForm::kOrigin, "", "", std::string("/\0\xFF", 3), "", false},
      {"/\xC5\xBE", TargetForm::kOrigin, "", "", "/\xC5\xBE", "", false},
      {"*", TargetForm::kAsterisk, "", "", "*", "", false},
      {"HTTP://Example.COM/a/./b", TargetForm::kAbsolute, "http", "Example.COM", "/a/./b", "", false},
      {"http://example.com", TargetForm::kAbsolute, "http", "example.com", "", "", false},
      {"http://example.com?x", TargetForm::kAbsolute, "http", "example.com", "", "x", true},
      {"http://u:p@h.example:81/a%20b", TargetForm::kAbsolute, "http", "u:p@h.example:81", "/a b", "", false},
      {"x-y+z.1://[::1]:80/", TargetForm::kAbsolute, "x-y+z.1", "[::1]:80", "/", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ParsedHead p = parse("GET " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    // Stops at a refused head, whose other fields would only add misleading failures.
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.req.form, c.form);
    EXPECT_EQ(p.req.scheme, c.scheme);
    EXPECT_EQ(p.req.authority, c.authority);
    EXPECT_EQ(p.req.path, c.path);
    EXPECT_EQ(p.req.rawQuery, c.query);
    EXPECT_EQ(p.req.hasQuery, c.hasQuery);
  }
  // Sent without a Host field, which CONNECT may leave out; the whole target becomes the
  // authority.
  const ParsedHead connect = parse("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(connect.req.form, TargetForm::kAuthority);
  EXPECT_EQ(connect.req.authority, "example.com:443");
  EXPECT_EQ(connect.req.path, "");
}

TEST(ParseHead, DecidesFramingAndPersistence) {
  struct Case {
    const char* name;
    std::string fields;
    const char* version;
    BodyKind body;
    // The decoded Content-Length; the rows expect 0 for other body kinds.
    std::uint64_t length;
    // Rows fill these flags by position, so a new flag in the middle would shift the meaning of
    // every row.
    bool closeAfter, unreadable, expectContinue, clientClose, keepAliveAsked;
  };
  // With "chunked", Content-Length is not even validated: the value "x" passes, but the connection
  // must close afterwards. A 1.0 request with a transfer coding has no body that can be read and
  // also closes, although keep-alive was asked for. A "close" token wins over "keep-alive" on the
  // same or an earlier line, and 1.0 counts as a client close unless keep-alive is asked. Expect
  // is accepted when 100-continue is anywhere in its list, and 1.0 ignores it.
  const Case cases[] = {
      {"no body", "", "1.1", BodyKind::kNone, 0, false, false, false, false, false},
      {"length", "Content-Length: 007\r\n", "1.1", BodyKind::kLength, 7, false, false, false, false, false},
      {"chunked", "Transfer-Encoding: chunked\r\n", "1.1", BodyKind::kChunked, 0, false, false, false, false, false},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: x\r\n", "1.1", BodyKind::kChunked, 0, true, false, false, false, false},
      {"1.0 chunked", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", "1.0", BodyKind::kNone, 0, true, true, false, false, true},
      {"continue", "Expect: 100-Continue\r\nContent-Length: 5\r\n", "1.1", BodyKind::kLength, 5, false, false, true, false, false},
      {"continue in a list", "Expect: foo, 100-continue\r\n", "1.1", BodyKind::kNone, 0, false, false, true, false, false},
      {"continue ignored in 1.0", "Expect: 100-continue\r\n", "1.0", BodyKind::kNone, 0, false, false, false, true, false},
      {"close token", "Connection: foo, Close\r\n", "1.1", BodyKind::kNone, 0, false, false, false, true, false},
      {"close in a later line", "Connection: keep-alive\r\nConnection: close\r\n", "1.1", BodyKind::kNone, 0, false, false, false, true, false},
      {"1.0 default", "", "1.0", BodyKind::kNone, 0, false, false, false, true, false},
      {"1.0 keep-alive", "Connection: Keep-Alive\r\n", "1.0", BodyKind::kNone, 0, false, false, false, false, true},
      {"1.0 keep-alive and close", "Connection: keep-alive, close\r\n", "1.0", BodyKind::kNone, 0, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Host is sent for 1.0 too, where it is optional, so that rows differ only in version and
    // fields.
    const ParsedHead ph = parse(std::string("POST / HTTP/") + c.version + "\r\nHost: t\r\n" + c.fields + "\r\n");
    ASSERT_EQ(ph.status, 0);
    EXPECT_EQ(ph.body, c.body);
    EXPECT_EQ(ph.length, c.length);
    EXPECT_EQ(ph.closeAfter, c.closeAfter);
    EXPECT_EQ(ph.bodyUnreadable, c.unreadable);
    EXPECT_EQ(ph.expectContinue, c.expectContinue);
    EXPECT_EQ(ph.clientClose, c.clientClose);
    EXPECT_EQ(ph.keepAliveAsked, c.keepAliveAsked);
  }
}

TEST(HeadScanner, FindsTheEndIncrementally) {
  struct Case {
    std::string bytes;
    std::size_t len;  // 0: incomplete
    // Whether anything other than leading empty lines has arrived. A lone "\r" does not count, as
    // it may be half of a line end.
    bool started;
  };
  // In the first row the lines take 16 + 9 + 2 = 27 bytes, and "BODY" is left out. In the fourth
  // the 3 bytes of leading empty lines are counted: 3 + 16 + 2 = 21. Line ends may mix CRLF and
  // LF.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\nBODY", 27, true},
      {"GET / HTTP/1.1\nHost: t\n\nX", 24, true},
      {"GET / HTTP/1.1\r\nHost: t\n\r\n", 26, true},
      {"\r\n\nGET / HTTP/1.1\r\n\r\n", 21, true},
      {"\r\n\r\n\n", 0, false},
      {"\r", 0, false},
      {"GET / HTTP/1.1\r\nHost: t\r\n", 0, true},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    HeadScanner whole;
    EXPECT_EQ(whole.Scan(c.bytes), c.len);
    EXPECT_EQ(whole.Started(), c.started);
    HeadScanner trickle;
    std::size_t got = 0;
    // The same scanner gets the whole buffer again with one more byte, not just the new byte. The
    // loop ends at the first non-zero result; incomplete rows run to the end and leave 0.
    for (std::size_t i = 1; i <= c.bytes.size() && got == 0; ++i) got = trickle.Scan(std::string_view(c.bytes).substr(0, i));
    EXPECT_EQ(got, c.len);
  }
}

TEST(EarlyAnswer, HasTheFixedShape) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  // Without a detail the body repeats the status code and reason, 15 bytes here.
  EXPECT_EQ(EarlyAnswer(400, "", date),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 15\r\n\r\n"
            "400 Bad Request");
  // 501 has its own body text in place of the status line's words.
  EXPECT_EQ(EarlyAnswer(501, "", date),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 29\r\n\r\n"
            "Unsupported transfer encoding");
  struct Case {
    int status;
    const char* detail;
    const char* tail;  // from the status line's start to the end
  };
  const Case cases[] = {
      {400, "missing required Host header", "Content-Length: 45\r\n\r\n400 Bad Request: missing required Host header"},
      {400, "malformed Host header", "Content-Length: 38\r\n\r\n400 Bad Request: malformed Host header"},
      {400, "invalid header name", "Content-Length: 36\r\n\r\n400 Bad Request: invalid header name"},
      {400, "invalid header value", "Content-Length: 37\r\n\r\n400 Bad Request: invalid header value"},
      {431, "", "Content-Length: 35\r\n\r\n431 Request Header Fields Too Large"},
      {505, "unsupported protocol version",
       "Content-Length: 60\r\n\r\n505 HTTP Version Not Supported: unsupported protocol version"},
  };
  for (const Case& c : cases) {
    const std::string a = EarlyAnswer(c.status, c.detail, date);
    // The tail begins at Content-Length, so the body is what follows its blank line; the 4 skips
    // "\r\n\r\n".
    const std::string body = std::string(c.tail).substr(std::string(c.tail).find("\r\n\r\n") + 4);
    // The detail appears in the status line as well as in the body. 9 is the length of "HTTP/1.1 "
    // and 2 that of the line end.
    EXPECT_EQ(a.substr(0, 9 + body.size() + 2), "HTTP/1.1 " + body + "\r\n");
    EXPECT_TRUE(a.ends_with(c.tail)) << a;
  }
}

TEST(HttpDate, IsImfFixdate) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  const std::regex re(
      "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT$");
  // HttpDate takes no time to format, so only the shape of its result can be checked.
  EXPECT_TRUE(std::regex_match(std::string(HttpDate()), re));
}

TEST(ChunkedReader, CountsDataAndRejectsBadFraming) {
  using S = ChunkedReader::State;
  struct Case {
    const char* name;
    std::string body;
    S state;
    // The sum of the chunk sizes announced so far, not of the bytes received: "5\r\nhel" already
    // declares 5. A size refused by the reader adds nothing, while one accepted before a later
    // error still counts.
    std::uint64_t declared;
  };
  // Sizes are hexadecimal: A is 10, and 493e0 is 300000. A size has at most 16 digits, so 17 fail
  // even when the value is 1. A size line may hold 4093 characters before its CRLF ("1;" and 4091
  // more), and one more is an error. Unlike in the head, a bare LF is refused everywhere, in the
  // trailer too.
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", S::kDone, 5},
      {"extension and trailer", "3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", S::kDone, 3},
      {"upper hex, blanks", "A \t\r\n0123456789\r\n0 ;x\r\n\r\n", S::kDone, 10},
      {"not hex", "zz\r\nhello\r\n0\r\n\r\n", S::kError, 0},
      {"bare LF after size", "3\nabc\r\n0\r\n\r\n", S::kError, 0},
      {"no CRLF after data", "3\r\nabcX\r\n0\r\n\r\n", S::kError, 3},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n", S::kError, 3},
      {"17 digits", "00000000000000001\r\nx\r\n0\r\n\r\n", S::kError, 0},
      {"16 digits", "0000000000000001\r\nx\r\n0\r\n\r\n", S::kDone, 1},
      {"huge size", "493e0\r\nabc", S::kMore, 300000},
      {"bad trailer", "0\r\nno colon\r\n\r\n", S::kError, 0},
      {"bare LF trailer end", "0\r\n\n", S::kError, 0},
      {"size line at the limit", "1;" + std::string(4091, 'e') + "\r\nx\r\n0\r\n\r\n", S::kDone, 1},
      {"size line too long", "1;" + std::string(4092, 'e') + "\r\nx\r\n0\r\n\r\n", S::kError, 0},
      {"incomplete", "5\r\nhel", S::kMore, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedReader whole;
    // One call must get through all the chunks it is given, up to the end, an error or the lack of
    // more bytes.
    EXPECT_EQ(whole.Feed(c.body).state, c.state);
    EXPECT_EQ(whole.Declared(), c.declared);
    // Fed as it might arrive: whatever is unconsumed stays and more is appended.
    ChunkedReader trickle;
    std::string pending;
    S state = S::kMore;
    for (std::size_t i = 0; i < c.body.size() && state == S::kMore; ++i) {
      pending.push_back(c.body[i]);
      const ChunkedReader::Step step = trickle.Feed(pending);
      // Only consumed bytes are dropped, so a partial size line or line end stays at the front and
      // is seen again with the next byte.
      pending.erase(0, step.consumed);
      state = step.state;
    }
    // Where the input is split must not change the outcome, errors included.
    EXPECT_EQ(state, c.state);
  }
}

// Field values as the handler sees them: trimmed once the last continuation line is in.
TEST(ParseHead, JoinsAndTrimsFoldedValues) {
  struct Case {
    std::string lines;  // after the request line and Host
    std::vector<std::string> values;
  };
  // A fold, with all blanks that start the continuation line, becomes one space, while blanks
  // before the line end stay: "x  " and "  y" give x, three spaces, y. Trimming comes last, so a
  // value whose first line is blank starts at "bar" without the space of the fold.
  const Case cases[] = {
      {"A: x\r\n", {"x"}},
      {"A:\t x \t\r\n", {"x"}},
      {"A:\r\n", {""}},
      {"A: x  \r\n  y\r\n", {"x   y"}},
      {"A:   \r\n\t bar \r\nB: 2\r\n", {"bar", "2"}},
      {"A:\r\n \r\n", {""}},
      {"A: 1\nB:2\n c\n", {"1", "2 c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const ParsedHead ph = parse("GET / HTTP/1.1\r\nHost: t\r\n" + c.lines + "\r\n");
    ASSERT_EQ(ph.status, 0);
    std::vector<std::string> got;
    for (const Field f : ph.req.header.Fields()) {
      // Host is there only to make the request valid, so it is left out of the comparison.
      if (f.name != "Host") got.emplace_back(f.value);
    }
    EXPECT_EQ(got, c.values);
  }
}

// Set and Del on the one block the fields share: every other field keeps its bytes.
TEST(Header, SetAndDelKeepTheOtherFields) {
  // Writes names as stored and in order, so a change of case, a lost field or a moved one shows up
  // in the text.
  auto dump = [](const Header& h) {
    std::string out;
    for (const Field f : h.Fields()) out.append(f.name).append("=").append(f.value).append(";");
    return out;
  };
  struct Case {
    const char* name;
    // The lambdas capture nothing and so convert to this plain function pointer.
    void (*change)(Header&);
    std::string want;
  };
  // Names match in any case. Set puts the value in the first match, keeps that field's stored name
  // ("b" changes B) and removes later matches, so setting C drops c; an unknown name goes at the
  // end. The shorter and longer values check that the fields behind the changed one still read
  // correctly when its size changes.
  const Case cases[] = {
      {"set shorter", [](Header& h) { h.Set("b", "x"); }, "A=1;B=x;C=3;c=4;"},
      {"set longer", [](Header& h) { h.Set("B", "a longer value"); }, "A=1;B=a longer value;C=3;c=4;"},
      {"set drops later equal names", [](Header& h) { h.Set("C", "z"); }, "A=1;B=22;C=z;"},
      {"set a new name", [](Header& h) { h.Set("D", "5"); }, "A=1;B=22;C=3;c=4;D=5;"},
      {"del in the middle", [](Header& h) { h.Del("b"); }, "A=1;C=3;c=4;"},
      {"del every equal name", [](Header& h) { h.Del("C"); }, "A=1;B=22;"},
      {"del then add", [](Header& h) { h.Del("A"); h.Add("E", ""); }, "B=22;C=3;c=4;E=;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    h.Add("A", "1");
    h.Add("B", "22");
    h.Add("C", "3");
    h.Add("c", "4");
    c.change(h);
    EXPECT_EQ(dump(h), c.want);
  }
  Header h;
  h.Add("X", "1");
  EXPECT_EQ(h.Get("x"), "1");
  // A missing name gives a result that tests false, so check it before dereferencing.
  EXPECT_FALSE(h.Get("y"));
}

}  // namespace
}  // namespace web::httpserver::internal
