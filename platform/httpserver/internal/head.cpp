/*
 * Finds and parses HTTP/1.x request heads held in memory. HeadScanner works incrementally and
 * yields the length of a complete head; ParseHead then runs once over such a head, and parse
 * splits it into lines and fills one ParsedHead. The request line comes first, parseTarget
 * deriving path, query and authority from it. HeaderBuilder then packs the fields into the
 * header's own buffer, and one pass over the finished fields collects what the framing, Host,
 * Expect and Connection decisions need. The order of the checks decides which status a request
 * with several errors gets.
 */
#include "platform/httpserver/internal/head.hpp"

#include "platform/httpserver/internal/ascii.hpp"
#include "platform/httpserver/internal/thread_memory.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace web::httpserver::internal {
namespace {

constexpr bool isTcharSlow(unsigned char c) {
  if (IsDigit(c) || IsAlpha(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Built at compile time, so a token check costs one lookup per byte. The index must be an unsigned
// char: a plain char may be negative and would read before the table.
constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = isTcharSlow(static_cast<unsigned char>(c));
  return table;
}();

constexpr bool isTchar(unsigned char c) { return kTchar[c]; }

constexpr bool isUnreserved(unsigned char c) {
  return IsDigit(c) || IsAlpha(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

constexpr bool isHostValueByte(unsigned char c) {
  return IsDigit(c) || IsAlpha(c) || isSubDelim(c) || c == '%' || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']' || c == '_' || c == '~';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && IsWs(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsWs(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Unreserved, sub-delims, percent-escapes and the extra bytes `extra` only.
bool isUriPart(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // An escape needs two bytes after the '%': "%4" has size 2 and fails at 0 + 2 >= 2, while
      // "%41" has size 3 and goes on to the hex check.
      if (i + 2 >= s.size()) return false;
      if (!IsHex(static_cast<unsigned char>(s[i + 1])) ||
          !IsHex(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelim(c) && extra.find(static_cast<char>(c)) == extra.npos) {
      return false;
    }
  }
  return true;
}

// An empty string passes, as all_of is true for an empty range, so an authority such as "host:" is
// accepted.
bool isPort(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsDigit(static_cast<unsigned char>(c)); });
}

// [ userinfo "@" ] host [ ":" port ]
bool validAuthority(std::string_view a) {
  // Splitting at the last '@' leaves an earlier one inside the userinfo, where isUriPart rejects
  // it: "a@b@c" gives the userinfo "a@b" and fails.
  if (const auto at = a.rfind('@'); at != a.npos) {
    if (!isUriPart(a.substr(0, at), ":")) return false;
    a.remove_prefix(at + 1);
  }
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close == a.npos) return false;
    // inet_pton wants a NUL-terminated string and a view has none, hence the copy.
    const std::string literal(a.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return false;
    const std::string_view rest = a.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && isPort(rest.substr(1));
  }
  std::string_view host = a;
  // The split is at the first colon, so a second one lands in the port and fails the digit check.
  // An IPv6 address without brackets is therefore refused.
  if (const auto colon = a.find(':'); colon != a.npos) {
    host = a.substr(0, colon);
    if (!isPort(a.substr(colon + 1))) return false;
  }
  return isUriPart(host, "");
}

// Fills the target-derived parts of `req`; false → 400.
bool parseTarget(Request& req) {
  // This view points into req.target, which must stay unchanged until the function returns.
  const std::string_view t = req.target;
  for (const char ch : t) {
    if (IsCtl(static_cast<unsigned char>(ch))) return false;
  }
  std::string_view pathPart = t;
  // The query is cut off before the form of the target is known; the CONNECT branch below undoes
  // this, since an authority has no query.
  if (const auto q = t.find('?'); q != t.npos) {
    req.hasQuery = true;
    req.rawQuery = std::string(t.substr(q + 1));
    pathPart = t.substr(0, q);
  }
  // front() needs a non-empty target; parse guarantees one by refusing a request line whose second
  // space follows the first directly.
  if (t.front() == '/') {
    req.form = TargetForm::kOrigin;
    return PercentDecode(pathPart, req.path);
  }
  if (t == "*") {
    req.form = TargetForm::kAsterisk;
    req.path.assign(1, '*');  // GCC 12 -O3 warns falsely (-Wrestrict) on = "*"
    return true;
  }
  // This test comes after those for '/' and "*", so "CONNECT /x" is taken as origin form and only
  // other CONNECT targets are read as an authority.
  if (req.method == "CONNECT") {
    req.form = TargetForm::kAuthority;
    req.authority = std::string(t);
    req.rawQuery.clear();
    req.hasQuery = false;
    return validAuthority(t);
  }
  std::size_t i = 0;
  if (!IsAlpha(static_cast<unsigned char>(t[0]))) return false;
  for (i = 1; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') break;
  }
  // If the loop ran to the end, i equals t.size(); substr then gives an empty view instead of
  // throwing, and the comparison fails.
  if (t.substr(i, 3) != "://") return false;
  req.form = TargetForm::kAbsolute;
  req.scheme = std::string(t.substr(0, i));
  for (char& c : req.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  std::string_view rest = pathPart.substr(i + 3);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (!validAuthority(authority)) return false;
  req.authority = std::string(authority);
  // Without a slash there is no path to decode, and req.path is not assigned here.
  if (slash == rest.npos) return true;
  return PercentDecode(rest.substr(slash), req.path);
}

// Parses Content-Length digits; false on anything but 1+ digits up to 2^63-1.
bool parseLength(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = 9'223'372'036'854'775'807ULL;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsDigit(c)) return false;
    const std::uint64_t d = c - '0';
    // Tests v * 10 + d <= kMax without overflowing. With v at 922337203685477580 a next digit of 7
    // gives exactly kMax and passes; for 8 the bound drops to 922337203685477579 and the number is
    // refused.
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

// Builds a request's field map in place, line by line: a field's value is trimmed once its
// last continuation line is in.
struct HeaderBuilder {
  Header& h;
  bool open = false;

  // A field line: `name` and what follows the colon.
  void Start(std::string_view name, std::string_view rest) {
    // The previous field must be closed before anything is appended, because Finish takes the end
    // of bytes_ as the end of that field's value.
    Finish();
    while (!rest.empty() && IsWs(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    // The slot records an offset, not a pointer, so it stays valid when bytes_ reallocates.
    h.slots_.push_back({static_cast<std::uint32_t>(h.bytes_.size()), static_cast<std::uint32_t>(name.size())});
    h.bytes_.append(name);
    h.bytes_.append(rest);
    open = true;
  }
  // A continuation line, its leading whitespace removed: the fold becomes one SP.
  void Fold(std::string_view cont) {
    h.bytes_.push_back(' ');
    h.bytes_.append(cont);
  }
  void Finish() {
    // Makes a repeated call harmless, and lets Start call this before the first field, when
    // slots_.back() would have nothing to refer to.
    if (!open) return;
    open = false;
    const std::size_t value = h.slots_.back().at + h.slots_.back().nameLen;
    std::string& b = h.bytes_;
    std::size_t end = b.size();
    while (end > value && IsWs(static_cast<unsigned char>(b[end - 1]))) --end;
    b.resize(end);
    std::size_t lead = value;
    while (lead < end && IsWs(static_cast<unsigned char>(b[lead]))) ++lead;
    // Start already strips leading whitespace, but a fold can bring it back: "X:" continued by "a"
    // is stored as the value " a", and the space goes here.
    if (lead > value) b.erase(value, lead - value);
  }
};

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  bool ok = true;
  // Folds the results together without an early exit, so each byte is looked up whatever came
  // before.
  for (const char c : s) ok &= isTchar(static_cast<unsigned char>(c));
  return ok;
}

bool ValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return IsCtl(c) && c != '\t';
  });
}

bool ListHasToken(std::string_view list, std::string_view token) {
  while (true) {
    const auto comma = list.find(',');
    // For the last element comma is npos and substr takes the whole remainder. Empty elements, as
    // in "a,,b", are compared like the others and do not match a non-empty token.
    if (EqualsIgnoreCase(trim(list.substr(0, comma)), token)) return true;
    if (comma == list.npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A"; '+' is left as it is. On failure
// `out` keeps what was decoded before the bad escape. `raw` must not view `out`, which is cleared
// first.
bool PercentDecode(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const auto h = static_cast<unsigned char>(raw[i + 1]);
    const auto l = static_cast<unsigned char>(raw[i + 2]);
    if (!IsHex(h) || !IsHex(l)) return false;
    // For "%41" this is 4 * 16 + 1 = 65, the letter A.
    out.push_back(static_cast<char>(HexValue(h) * 16 + HexValue(l)));
    i += 2;
  }
  return true;
}

// On success the positions are not moved on, so another call with the same bytes gives the same
// length. A new request needs a fresh scanner state.
std::size_t HeadScanner::Scan(std::string_view data) {
  if (!started_) {
    while (true) {
      if (skip_ >= data.size()) return 0;
      if (data[skip_] == '\n') {
        ++skip_;
        continue;
      }
      if (data[skip_] == '\r') {
        // A CR at the end of the input may be half of an empty line, so the decision waits for the
        // next byte and skip_ stays on the CR.
        if (skip_ + 1 >= data.size()) return 0;
        if (data[skip_ + 1] == '\n') {
          skip_ += 2;
          continue;
        }
      }
      break;
    }
    started_ = true;
    lineStart_ = pos_ = skip_;
  }
  while (pos_ < data.size()) {
    const void* hit = std::memchr(data.data() + pos_, '\n', data.size() - pos_);
    if (hit == nullptr) {
      // The next call searches only bytes that arrive later; lineStart_ stays behind, so the
      // length of a line split over several reads still comes out right.
      pos_ = data.size();
      return 0;
    }
    const auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
    const std::size_t len = i - lineStart_;
    // In "GET / HTTP/1.1\r\n\r\n" the first LF is at 15 and moves lineStart_ to 16; the next is at
    // 17, so len is 1, the byte at 16 is CR, and Scan returns 18.
    const bool empty = len == 0 || (len == 1 && data[lineStart_] == '\r');
    if (empty && lineStart_ > skip_) return i + 1;
    lineStart_ = pos_ = i + 1;
  }
  return 0;
}

namespace {

// ParseHead's work, on the caller's object, so that the result is built in place.
void parse(std::string_view head, ParsedHead& out) {
  Request& req = out.req;
  auto fail = [&out](int status, std::string_view detail = {}) {
    out.status = status;
    // Only the view is stored, so `detail` must outlive the result; the callers below pass string
    // literals.
    out.detail = detail;
  };

  // Split into lines; each ends with LF, an optional CR before it is part of the end.
  auto nextLine = [&head]() {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == head.npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  // Request line.
  const std::string_view line = nextLine();
  const auto sp1 = line.find(' ');
  if (sp1 == line.npos) return fail(400);
  const std::string_view method = line.substr(0, sp1);
  if (!IsToken(method)) return fail(400);
  const std::string_view rest = line.substr(sp1 + 1);
  const auto sp2 = rest.find(' ');
  if (sp2 == rest.npos || sp2 == 0) return fail(400);
  // Everything after the second space counts as the version, so a target with a space in it, as in
  // "GET /a b HTTP/1.1", leaves "b HTTP/1.1" and fails the size check.
  const std::string_view version = rest.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
      !IsDigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
      !IsDigit(static_cast<unsigned char>(version[7]))) {
    return fail(400);
  }
  req.method = std::string(method);
  req.target = std::string(rest.substr(0, sp2));
  req.major = version[5] - '0';
  req.minor = version[7] - '0';

  // Needs req.method and req.target in place, as it reads both.
  if (!parseTarget(req)) return fail(400);

  // Field lines, folds joined, straight into the request's map: its memory grows once, to
  // about the head's own size.
  Header& header = req.header;
  HeaderMemory::Take(header);
  {
    // Bytes less LFs is enough for the stored text: the colon is dropped too, and a fold replaces
    // at least one whitespace byte by one space.
    const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
    // At least what a kept map holds, so that this one can be kept in turn.
    header.Reserve(std::max(lines, HeaderMemory::kMinFields), head.size() > lines ? head.size() - lines : 0);
  }
  HeaderBuilder build{header};
  while (!head.empty()) {
    const std::string_view fl = nextLine();
    if (fl.empty()) break;
    if (IsWs(static_cast<unsigned char>(fl.front()))) {
      // Whitespace at the start of the first field line has no field to continue.
      if (!build.open) return fail(400);
      std::string_view cont = fl;
      while (!cont.empty() && IsWs(static_cast<unsigned char>(cont.front()))) cont.remove_prefix(1);
      build.Fold(cont);
      continue;
    }
    const auto colon = fl.find(':');
    if (colon == fl.npos || colon == 0) {
      // Trims the last good field, so that the header is in order even though the request is
      // refused.
      build.Finish();
      return fail(400);
    }
    build.Start(fl.substr(0, colon), fl.substr(colon + 1));
  }
  // The last field has no following Start to close it, and its value must be trimmed before the
  // fields are read.
  build.Finish();
  const Header::FieldList fields = header.Fields();

  const bool http10 = req.major == 1 && req.minor == 0;
  int hosts = 0;
  std::string_view host;
  std::size_t teLines = 0;
  std::string_view te;
  std::size_t clLines = 0;
  std::string_view cl;
  bool clDiffers = false;
  bool expectFailed = false;   // an expectation other than 100-continue
  bool continueAsked = false;  // 100-continue, before any other expectation
  bool hasClose = false;
  bool hasKeepAlive = false;
  for (const Field f : fields) {
    const std::string_view v = f.value;
    if (EqualsIgnoreCase(f.name, "host")) {
      ++hosts;
      host = v;
    } else if (EqualsIgnoreCase(f.name, "transfer-encoding")) {
      if (teLines++ == 0) te = v;
    } else if (EqualsIgnoreCase(f.name, "content-length")) {
      if (clLines++ == 0) cl = v;
      // Compares text, not numbers: "5" twice is accepted as one length, while "5" and "05" differ
      // and lead to a 400.
      clDiffers = clDiffers || v != cl;
    } else if (EqualsIgnoreCase(f.name, "expect")) {
      // Judged field by field: "100-continue" followed by a field "x" sets both flags, whereas
      // after a failed expectation later fields are ignored.
      if (!v.empty() && !expectFailed) {
        if (ListHasToken(v, "100-continue")) {
          continueAsked = true;
        } else {
          expectFailed = true;
        }
      }
    } else if (EqualsIgnoreCase(f.name, "connection")) {
      hasClose = hasClose || ListHasToken(v, "close");
      hasKeepAlive = hasKeepAlive || ListHasToken(v, "keep-alive");
    }
  }
  if (hosts > 1) return fail(400);

  if (http10 && teLines > 0) {
    out.bodyUnreadable = true;
    out.closeAfter = true;
  } else if (teLines > 0) {
    // Only a single field that says exactly "chunked" is supported; "gzip, chunked" gets a 501.
    if (teLines != 1 || !EqualsIgnoreCase(te, "chunked")) return fail(501);
    out.body = BodyKind::kChunked;
    // Chunked framing wins over a Content-Length sent beside it, but the connection is not reused
    // after such a request.
    out.closeAfter = clLines > 0;
  } else if (clLines > 0) {
    if (clDiffers || !parseLength(cl, out.length)) return fail(400);
    out.body = BodyKind::kLength;
  }

  // Comes after the framing checks, so an HTTP/2.0 request line with conflicting lengths gets 400
  // and not 505. A version such as 1.7 passes and is treated like 1.1.
  if (req.major != 1) return fail(505, "unsupported protocol version");

  if (hosts == 0) {
    if (!http10 && req.method != "CONNECT") return fail(400, "missing required Host header");
  } else {
    const std::string_view v = host;
    if (!std::all_of(v.begin(), v.end(),
                     [](char c) { return isHostValueByte(static_cast<unsigned char>(c)); })) {
      return fail(400, "malformed Host header");
    }
  }

  // Names and values are checked in separate passes, so a bad name in the last field is reported
  // before a bad value in the first.
  for (const Field f : fields) {
    if (!IsToken(f.name)) return fail(400, "invalid header name");
  }
  for (const Field f : fields) {
    if (!ValidFieldValue(f.value)) return fail(400, "invalid header value");
  }

  // Set without returning, so that the connection flags below are still filled in for the 417
  // answer.
  if (expectFailed) out.status = 417;
  out.expectContinue = continueAsked && !http10;

  if (http10) {
    // A close beats a keep-alive when both are present, and HTTP/1.0 without either counts as a
    // close.
    out.keepAliveAsked = hasKeepAlive && !hasClose;
    out.clientClose = !out.keepAliveAsked;
  } else {
    out.clientClose = hasClose;
  }
}

}  // namespace

ParsedHead ParseHead(std::string_view head) {
  ParsedHead out;
  parse(head, out);
  return out;
}

}  // namespace web::httpserver::internal
