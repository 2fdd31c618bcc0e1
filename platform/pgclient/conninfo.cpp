/*
 * Turns a libpq-style string of key=value pairs into a Config, and quotes single values so that
 * the same parser reads them back. Parsing is one left-to-right pass: each round reads a key, the
 * equals sign and a value, then stores the value under its key. The first problem ends the pass
 * with an error and no Config. Error texts quote input only until a password has been read.
 */
#include "platform/pgclient/pgclient.hpp"

#include "platform/base/ascii.hpp"
#include "platform/pgclient/secret.hpp"

#include <charconv>

namespace web::pgclient {

namespace {

// Text of the connection string quoted for an error message. Once a password value has been
// read, a misquoted password could spill into what follows, so nothing after it is shown.
std::string shown(std::string_view text, bool afterPassword) {
  if (afterPassword) return "(not shown: it follows the password)";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

}  // namespace

// Keys left out keep whatever Config starts with, so an empty string succeeds. A repeated key
// overwrites the earlier value.
Result<Config> ParseConnString(std::string_view conninfo) {
  using Out = Result<Config>;
  Config config;
  bool afterPassword = false;
  std::size_t i = 0;
  const std::size_t n = conninfo.size();
  if (conninfo.find('\0') != std::string_view::npos) {
    return Out{.err = Error("connection string holds a NUL byte")};
  }
  for (;;) {
    while (i < n && IsSpace(conninfo[i])) ++i;
    if (i == n) break;

    const std::size_t keyStart = i;
    while (i < n && !IsSpace(conninfo[i]) && conninfo[i] != '=') ++i;
    const std::string_view key = conninfo.substr(keyStart, i - keyStart);
    while (i < n && IsSpace(conninfo[i])) ++i;
    if (i == n || conninfo[i] != '=') {
      // With "password=my pass host=h" the password ends at "my" and "pass" is taken for a key
      // without "=", which is why the key goes through shown().
      return Out{.err = Error("missing \"=\" after " + shown(key, afterPassword) +
                              " in connection string")};
    }
    ++i;
    while (i < n && IsSpace(conninfo[i])) ++i;

    // Room for the rest of the text up front: a value that grows leaves no copies behind.
    std::string value;
    value.reserve(n - i);
    // Declared after value, so it is destroyed first, while the string still exists, on early
    // returns too.
    const WipeOnExit valueWipe(value);
    if (i < n && conninfo[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (conninfo[i] == '\\') {
          // The escaped character is taken literally, so \' does not close the quote.
          if (++i < n) value.push_back(conninfo[i++]);
        } else if (conninfo[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(conninfo[i++]);
        }
      }
      if (!closed) return Out{.err = Error("unterminated quoted string in connection string")};
    } else {
      // Blanks after "=" were skipped, so "user= dbname=x" gives user the value "dbname=x"; an
      // empty value needs '' or the end of the text. A lone backslash at the very end is dropped.
      while (i < n && !IsSpace(conninfo[i])) {
        if (conninfo[i] == '\\') {
          if (++i < n) value.push_back(conninfo[i++]);
        } else {
          value.push_back(conninfo[i++]);
        }
      }
    }

    if (key == "host") {
      config.host = std::move(value);
    } else if (key == "port") {
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // The end check rejects trailing text such as "5432x"; 70000 parses as unsigned and fails
      // only the range check, which keeps the cast below lossless.
      if (ec != std::errc{} || end != value.data() + value.size() || port == 0 || port > 65535) {
        return Out{.err = Error("invalid port number " + shown(value, afterPassword))};
      }
      config.port = static_cast<std::uint16_t>(port);
    } else if (key == "user") {
      config.user = std::move(value);
    } else if (key == "password") {
      config.password = Secret(value);
      // Stays set for the rest of the pass, so later errors hide even well-formed text.
      afterPassword = true;
    } else if (key == "dbname") {
      config.dbname = std::move(value);
    } else if (key == "sslmode") {
      if (value == "allow" || value == "prefer" || value == "require" || value == "verify-ca" ||
          value == "verify-full") {
        return Out{.err = Error("sslmode " + shown(value, afterPassword) +
                                " is not supported: only sslmode=disable is")};
      }
      if (value != "disable") {
        return Out{.err = Error("invalid sslmode value " + shown(value, afterPassword))};
      }
    } else if (key == "connect_timeout") {
      // As libpq: an integer, zero or negative waits forever, 1 counts as 2 seconds.
      int seconds = 0;
      const char* first = value.data();
      const auto [end, ec] = std::from_chars(first, first + value.size(), seconds);
      if (value.empty() || ec != std::errc{} || end != first + value.size()) {
        return Out{.err = Error("invalid connect_timeout value " + shown(value, afterPassword))};
      }
      if (seconds < 0) seconds = 0;
      if (seconds == 1) seconds = 2;
      config.connectTimeout = std::chrono::seconds{seconds};
    } else if (key == "application_name") {
      config.applicationName = std::move(value);
    } else {
      return Out{.err = Error("invalid connection option " + shown(key, afterPassword))};
    }
  }
  return Out{std::move(config)};
}

// Escapes quotes and backslashes, so it's becomes 'it\'s' and an empty value becomes ''. Reserving
// covers the worst case, every character escaped plus two quotes.
std::string QuoteValue(std::string_view value) {
  std::string out;
  out.reserve(2 * value.size() + 2);  // the value may be a password: no reallocation
  out.push_back('\'');
  for (const char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace web::pgclient
