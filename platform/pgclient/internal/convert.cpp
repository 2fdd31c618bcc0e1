/*
 * Turns the text of result values into 64-bit integers and timestamps, refusing anything that is
 * not consumed to its last byte. ParseTimestamp walks the text once from left to right with a
 * shared position that the helpers digits and expect advance. It reads the date and clock, then an
 * optional fraction and an optional offset, and hands the parts to FromCivil. Failures come back
 * as an Error that quotes the input.
 */
#include "platform/pgclient/internal/convert.hpp"

#include "platform/base/ascii.hpp"

#include <charconv>

namespace web::pgclient::internal {

namespace {

// A value as an error message quotes it: at most 64 bytes.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 64;
  std::string out = "\"";
  out.append(text.substr(0, kShown));
  if (text.size() > kShown) out += "...";
  out += '"';
  return out;
}

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  // On failure pos and out keep their old values; they are written only after all count digits
  // have been read.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const char c = s[pos + k];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to lie in 1 to 12, as it indexes the table.
int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, v);
  // from_chars stops at the first character that does not fit, so 12.5 yields 12 with end at the
  // dot; comparing end with last is what rejects it.
  if (text.empty() || ec != std::errc{} || end != last) {
    return {.err = Error("cannot read " + quoted(text) + " as int64")};
  }
  return {v};
}

Result<Time> ParseTimestamp(std::string_view text) {
  using Out = Result<Time>;
  const auto bad = [&text](std::string_view why) {
    std::string msg = "cannot read " + quoted(text) + " as a time";
    if (!why.empty()) {
      msg += ": ";
      msg += why;
    }
    return Out{.err = Error(std::move(msg))};
  };
  if (text == "infinity" || text == "-infinity") return bad("it is not a finite time");
  if (text.ends_with(" BC")) return bad("dates before the common era are not supported");

  std::size_t pos = 0;
  std::int64_t year = 0;
  std::size_t yearDigits = 0;
  // The ten-digit limit keeps year far inside std::int64_t. An eleventh digit stays unread and
  // fails the hyphen check that follows.
  while (pos < text.size() && IsDigit(text[pos]) && yearDigits < 10) {
    year = year * 10 + (text[pos] - '0');
    ++pos;
    ++yearDigits;
  }
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (yearDigits < 4 || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day) || !expect(text, pos, ' ') ||
      !digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second)) {
    return bad("");
  }
  // The order matters: the month is checked before daysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad("");
  }

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      if (++count > 6) return bad("more than six fractional digits");
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (count == 0) return bad("");
    // Scales the fraction to nanoseconds: .5 has one digit, so 5 is multiplied by ten eight times
    // to give 500000000.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (pos < text.size()) {
    const char sign = text[pos++];
    if (sign != '+' && sign != '-') return bad("");
    int oh = 0, om = 0, os = 0;
    if (!digits(text, pos, 2, oh)) return bad("");
    // Minutes and seconds are each read only if text remains, so +01 ends here, while +01: fails
    // for want of digits.
    if (pos < text.size() && (!expect(text, pos, ':') || !digits(text, pos, 2, om))) {
      return bad("");
    }
    if (pos < text.size() && (!expect(text, pos, ':') || !digits(text, pos, 2, os))) {
      return bad("");
    }
    if (pos != text.size() || om > 59 || os > 59) return bad("");
    // The sign covers the whole sum: -03:30 is -(10800 + 1800), or -12600 seconds.
    offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
  }

  // Ten digits of years are at most about 3.2e17 seconds: every value read here is a Time.
  return Out{FromCivil(year, month, day, hour, minute, second, static_cast<std::int32_t>(nanos),
                       std::chrono::seconds{offset})};
}

}  // namespace web::pgclient::internal
