/*
 * Formats times by a layout and runs the methods that templates call on time values. A layout is
 * read from left to right: nextChunk finds the next element and the text before it, and
 * AppendTimeFormat copies the text, writes the matching field of the civil time and goes on with
 * what is left. CallTimeMethod looks a name up in a table, checks the argument count and types,
 * and computes the result; its Format case feeds the layout formatter. Problems with argument
 * types come back as text in `err`.
 */
#include "platform/htmltemplate/internal/timefmt.hpp"

#include "platform/base/ascii.hpp"

#include <ctime>
#include <limits>
#include <utility>

namespace web::htmltemplate::internal {
namespace {

// Indexed by month - 1, as months count from 1; the short form is the first three letters, so
// every name needs at least three.
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};
// Indexed by the weekday itself, so Sunday must stay first.
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// The layout elements.
enum class Elem {
  kNone,  // the rest of the layout is text
  kLongYear, kYear,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekday, kWeekday,
  // The "Under" forms pad with spaces and the "Zero" forms with zeros.
  kDay, kUnderDay, kZeroDay, kUnderYearDay, kZeroYearDay,
  kHour, kHour12, kZeroHour12, kMinute, kZeroMinute, kSecond, kZeroSecond,
  kPM, kpm,
  kZoneName,
  // Numeric zones: the "Z" forms print Z for a zero offset.
  kNumTZ, kNumColonTZ, kNumShortTZ, kNumSecondsTZ, kNumColonSecondsTZ,
  kZTZ, kZColonTZ, kZShortTZ, kZSecondsTZ, kZColonSecondsTZ,
  // Kind 0 keeps trailing zeros, kind 9 drops them.
  kFraction0, kFraction9,
};

// The next element of a layout: the text before it, the element and the length it spans.
struct Chunk {
  std::size_t prefix = 0;  // bytes of text before the element
  Elem elem = Elem::kNone;
  std::size_t size = 0;    // bytes the element spans
  int digits = 0;          // fractions: the number of digits
  char separator = '.';    // fractions: "." or ","
};

// False past the end, so a word that closes the layout counts as not followed by a letter.
bool lowerAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }
bool digitAt(std::string_view s, std::size_t i) { return i < s.size() && IsDigit(s[i]); }

// Returns the element that starts furthest to the left. Where several could start at one position,
// the longer spelling has to be tested first, or its head would be taken and its tail left as text
// or as other elements.
Chunk nextChunk(std::string_view layout) {
  const auto at = [&layout](std::size_t i, std::string_view word) {
    return layout.substr(i).starts_with(word);
  };
  const auto found = [](std::size_t i, Elem e, std::size_t size) { return Chunk{i, e, size}; };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "January")) return found(i, Elem::kLongMonth, 7);
        // A lowercase letter after the short name makes it part of a word: "Janet" stays text,
        // while "Jan 2" starts with a month.
        if (at(i, "Jan") && !lowerAt(layout, i + 3)) return found(i, Elem::kMonth, 3);
        break;
      case 'M':
        if (at(i, "Monday")) return found(i, Elem::kLongWeekday, 6);
        if (at(i, "Mon") && !lowerAt(layout, i + 3)) return found(i, Elem::kWeekday, 3);
        if (at(i, "MST")) return found(i, Elem::kZoneName, 3);
        break;
      case '0':
        // "01" to "06" pick from the table by their second digit: month, day, 12-hour hour,
        // minute, second, two-digit year. The order of the table is therefore fixed.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Elem kZeroForms[] = {Elem::kZeroMonth,  Elem::kZeroDay,
                                                Elem::kZeroHour12, Elem::kZeroMinute,
                                                Elem::kZeroSecond, Elem::kYear};
          return found(i, kZeroForms[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return found(i, Elem::kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return found(i, Elem::kHour, 2);
        return found(i, Elem::kNumMonth, 1);
      case '2':
        // Without the full "2006" the digit is a day: "200" gives the day followed by the text
        // "00".
        if (at(i, "2006")) return found(i, Elem::kLongYear, 4);
        return found(i, Elem::kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal "_" and the year.
          if (at(i, "_2006")) return found(i + 1, Elem::kLongYear, 4);
          return found(i, Elem::kUnderDay, 2);
        }
        if (at(i, "__2")) return found(i, Elem::kUnderYearDay, 3);
        break;
      case '3': return found(i, Elem::kHour12, 1);
      case '4': return found(i, Elem::kMinute, 1);
      case '5': return found(i, Elem::kSecond, 1);
      case 'P':
        if (at(i, "PM")) return found(i, Elem::kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return found(i, Elem::kpm, 2);
        break;
      case '-':
        // Both six-digit forms come before the four-digit ones, and "-07" comes last, since it is
        // a prefix of all the others. The same order holds for the Z forms below.
        if (at(i, "-070000")) return found(i, Elem::kNumSecondsTZ, 7);
        if (at(i, "-07:00:00")) return found(i, Elem::kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return found(i, Elem::kNumTZ, 5);
        if (at(i, "-07:00")) return found(i, Elem::kNumColonTZ, 6);
        if (at(i, "-07")) return found(i, Elem::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return found(i, Elem::kZSecondsTZ, 7);
        if (at(i, "Z07:00:00")) return found(i, Elem::kZColonSecondsTZ, 9);
        if (at(i, "Z0700")) return found(i, Elem::kZTZ, 5);
        if (at(i, "Z07:00")) return found(i, Elem::kZColonTZ, 6);
        if (at(i, "Z07")) return found(i, Elem::kZShortTZ, 3);
        break;
      case '.':
      case ',':
        // In ".000" the run spans three digits and is a fraction. In ".05" the run of zeros ends
        // at the 5, so the point stays text and the scan goes on to find "05", the second.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char digit = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          // Only a run that no other digit follows is a fraction.
          if (!digitAt(layout, j)) {
            // The size covers the separator and the whole run, even where fewer digits get
            // written.
            Chunk c = found(i, digit == '0' ? Elem::kFraction0 : Elem::kFraction9, j - i);
            // As long runs are in the reference implementation: the count modulo 4096.
            c.digits = static_cast<int>((j - (i + 1)) & 0xfff);
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default: break;
    }
  }
  // No element left: the whole layout is prefix, and kNone tells the caller to stop after copying
  // it.
  return Chunk{layout.size()};
}

// `x` in decimal, zero-padded to `width` digits, a minus sign before the digits.
void appendInt(std::string& out, std::int64_t x, int width) {
  // Working on the unsigned value lets the negation below give the right magnitude even for the
  // smallest int64, which has no positive counterpart.
  std::uint64_t u = static_cast<std::uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  // The body runs at least once, so that 0 gives one digit. Digits come out lowest first and are
  // written back in reverse.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // The sign is not part of the width: -5 with width 4 gives -0005.
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Digits are cut off, not rounded. With 120000000 ns, ".000" gives .120 and ".999" gives .12; with
// 129900000 ns, ".00" still gives .12.
void appendFraction(std::string& out, std::int32_t nsec, const Chunk& c) {
  const bool trim = c.elem == Elem::kFraction9;
  // A trimmed fraction of zero leaves out its separator too, so "05.999" prints whole seconds as
  // plain digits.
  if (trim && (c.digits == 0 || nsec == 0)) return;
  const std::size_t start = out.size();
  out.push_back(c.separator);
  char digits[9];
  // Filled from the right to all nine places, which keeps leading zeros: 5000000 ns becomes
  // 005000000.
  for (int k = 8, v = nsec; k >= 0; --k, v /= 10) digits[k] = static_cast<char>('0' + v % 10);
  // Nanoseconds have nine digits, so a longer run in the layout adds nothing.
  out.append(digits, static_cast<std::size_t>(c.digits < 9 ? c.digits : 9));
  if (trim) {
    while (out.size() > start && out.back() == '0') out.pop_back();
    // Happens when the digits kept are all zero though the time has a fraction: 400 ns under
    // ".999" leaves just the point.
    if (out.size() == start + 1) out.pop_back();  // the separator alone
  }
}

// `offset` is in seconds, positive for zones ahead of UTC. 19800 is 330 minutes and prints as
// +0530, +05:30 or +05, depending on the element.
void appendZone(std::string& out, std::int64_t offset, Elem e) {
  const bool zForm = e == Elem::kZTZ || e == Elem::kZColonTZ || e == Elem::kZShortTZ ||
                     e == Elem::kZSecondsTZ || e == Elem::kZColonSecondsTZ;
  if (zForm && offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign follows the whole minutes, as in the reference implementation: an offset of
  // -30 s prints +0000 (and -30 for its seconds).
  std::int64_t minutes = offset / 60;
  std::int64_t seconds = offset;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
    // Negated along with the minutes so that the remainder below carries no sign of its own: -3661
    // with colons and seconds gives -01:01:01.
    seconds = -seconds;
  } else {
    out.push_back('+');
  }
  appendInt(out, minutes / 60, 2);
  const bool colon = e == Elem::kNumColonTZ || e == Elem::kZColonTZ ||
                     e == Elem::kNumColonSecondsTZ || e == Elem::kZColonSecondsTZ;
  if (colon) out.push_back(':');
  // The short forms drop the minutes without rounding.
  if (e != Elem::kNumShortTZ && e != Elem::kZShortTZ) appendInt(out, minutes % 60, 2);
  if (e == Elem::kNumSecondsTZ || e == Elem::kZSecondsTZ || e == Elem::kNumColonSecondsTZ ||
      e == Elem::kZColonSecondsTZ) {
    if (colon) out.push_back(':');
    appendInt(out, seconds % 60, 2);
  }
}

// Midnight and noon both show as 12; 13 becomes 1.
int hour12(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }

}  // namespace

// The numbers 1 and 0 agree with the values passed with these tables below: months start at 1,
// weekdays at 0.
const IntNames kMonthNames{"Month", 1, kMonths};
const IntNames kWeekdayNames{"Weekday", 0, kWeekdays};

// For 14:07 on 5 March 2024, "2006-01-02 15:04" is taken apart into year, "-" and month, "-" and
// day, " " and hour, ":" and minute, giving 2024-03-05 14:07. Text that was written is not scanned
// again, so a zone or month name cannot be mistaken for an element.
void AppendTimeFormat(const web::Time& t, std::string_view zone, std::string_view layout,
                      std::string& out) {
  const CivilTime c = Civil(t);
  const std::int64_t offset = t.offset.count();
  while (!layout.empty()) {
    const Chunk chunk = nextChunk(layout);
    out.append(layout.substr(0, chunk.prefix));
    if (chunk.elem == Elem::kNone) break;
    // Every element spans at least one byte, so the layout shrinks on each round and the loop
    // ends.
    layout.remove_prefix(chunk.prefix + chunk.size);
    switch (chunk.elem) {
      case Elem::kNone: break;
      case Elem::kLongYear: appendInt(out, c.year, 4); break;
      // The sign is dropped before the remainder: 2024 gives 24 and -44 gives 44.
      case Elem::kYear: appendInt(out, (c.year < 0 ? -c.year : c.year) % 100, 2); break;
      case Elem::kLongMonth: out += kMonths[c.month - 1]; break;
      case Elem::kMonth: out += kMonths[c.month - 1].substr(0, 3); break;
      case Elem::kNumMonth: appendInt(out, c.month, 0); break;
      case Elem::kZeroMonth: appendInt(out, c.month, 2); break;
      case Elem::kLongWeekday: out += kWeekdays[c.weekday]; break;
      case Elem::kWeekday: out += kWeekdays[c.weekday].substr(0, 3); break;
      case Elem::kDay: appendInt(out, c.day, 0); break;
      case Elem::kUnderDay:
        if (c.day < 10) out.push_back(' ');
        appendInt(out, c.day, 0);
        break;
      case Elem::kZeroDay: appendInt(out, c.day, 2); break;
      case Elem::kUnderYearDay:
        // Pads to three columns: day 7 gets two spaces, day 42 one, day 100 none.
        if (c.yearDay < 100) out.append(c.yearDay < 10 ? "  " : " ");
        appendInt(out, c.yearDay, 0);
        break;
      case Elem::kZeroYearDay: appendInt(out, c.yearDay, 3); break;
      case Elem::kHour: appendInt(out, c.hour, 2); break;
      case Elem::kHour12: appendInt(out, hour12(c.hour), 0); break;
      case Elem::kZeroHour12: appendInt(out, hour12(c.hour), 2); break;
      case Elem::kMinute: appendInt(out, c.minute, 0); break;
      case Elem::kZeroMinute: appendInt(out, c.minute, 2); break;
      case Elem::kSecond: appendInt(out, c.second, 0); break;
      case Elem::kZeroSecond: appendInt(out, c.second, 2); break;
      case Elem::kPM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case Elem::kpm: out += c.hour >= 12 ? "pm" : "am"; break;
      case Elem::kZoneName:
        // The name is preferred over the offset; without one, an offset of 3600 prints as +0100.
        if (!zone.empty()) {
          out += zone;
        } else if (offset == 0) {
          out += "UTC";  // a zero offset without a name counts as UTC
        } else {
          appendZone(out, offset, Elem::kNumTZ);
        }
        break;
      case Elem::kFraction0:
      case Elem::kFraction9: appendFraction(out, c.nsec, chunk); break;
      // What remains are the numeric zones. A new element without a case of its own would end up
      // here and print as an offset.
      default: appendZone(out, offset, chunk.elem); break;
    }
  }
}

namespace {

enum class Method { kFormat, kBefore, kAfter, kEqual, kString, kYear, kMonth, kDay, kHour,
                    kMinute, kSecond, kNanosecond, kWeekday, kYearDay, kUnix, kUnixMilli,
                    kIsZero, kUTC, kLocal };

struct MethodEntry {
  std::string_view name;
  Method method;
  int arity;
};

// Both the arity query and the call read this table, so a new method needs an entry here and a
// case in CallTimeMethod.
constexpr MethodEntry kMethods[] = {
    {"Format", Method::kFormat, 1},     {"Before", Method::kBefore, 1},
    {"After", Method::kAfter, 1},       {"Equal", Method::kEqual, 1},
    {"String", Method::kString, 0},     {"Year", Method::kYear, 0},
    {"Month", Method::kMonth, 0},       {"Day", Method::kDay, 0},
    {"Hour", Method::kHour, 0},         {"Minute", Method::kMinute, 0},
    {"Second", Method::kSecond, 0},     {"Nanosecond", Method::kNanosecond, 0},
    {"Weekday", Method::kWeekday, 0},   {"YearDay", Method::kYearDay, 0},
    {"Unix", Method::kUnix, 0},         {"UnixMilli", Method::kUnixMilli, 0},
    {"IsZero", Method::kIsZero, 0},     {"UTC", Method::kUTC, 0},
    {"Local", Method::kLocal, 0},
};

const MethodEntry* findMethod(std::string_view name) {
  for (const MethodEntry& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Whether `a` is a value of `type` ("string": plain text only, as a named string type is not
// a string to the reference implementation); sets `err` when it is not.
bool argOfType(const Value& a, Type type, std::string_view typeName, std::string& err) {
  // An absent value is tested first and gets a message of its own, since it has no type to name.
  if (a.IsAbsent()) {
    err = "invalid value; expected " + std::string(typeName);
  } else if (a.ValueType() != type || (type == Type::kText && a.TextKind() != Kind::kPlain)) {
    err = "wrong type for value; expected " + std::string(typeName) + "; got " +
          std::string(TypeName(a));
  } else {
    return true;
  }
  return false;
}

// The fraction is added to the seconds, also before 1970: -1 s and 500000000 ns give -1000 + 500 =
// -500.
std::int64_t unixMilli(const web::Time& t) {
  std::int64_t ms = 0;
  // The builtins return true on overflow. The result is then the int64 limit on the side of the
  // sign of the seconds, instead of a wrapped number.
  if (__builtin_mul_overflow(t.sec.time_since_epoch().count(), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, std::int64_t{t.nsec / 1'000'000}, &ms)) {
    return t.sec.time_since_epoch().count() < 0 ? std::numeric_limits<std::int64_t>::min()
                                                 : std::numeric_limits<std::int64_t>::max();
  }
  return ms;
}

// The same instant in the time zone of the process: seconds and nanoseconds are kept, and just the
// offset and zone name change.
Value localTime(const web::Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.sec.time_since_epoch().count());
  std::tm local{};
  // Beyond the years a struct tm counts the time stays in UTC.
  if (localtime_r(&secs, &local) == nullptr) return Value::TimeOf({t.sec, t.nsec, {}}, "UTC");
  // tm_gmtoff counts seconds east of UTC, the same sign convention that appendZone prints.
  return Value::OwnedTimeOf({t.sec, t.nsec, std::chrono::seconds{local.tm_gmtoff}},
                            local.tm_zone != nullptr ? local.tm_zone : "");
}

}  // namespace

// -1 stands for an unknown name, as 0 is a valid arity.
int TimeMethodArity(std::string_view name) {
  const MethodEntry* m = findMethod(name);
  return m == nullptr ? -1 : m->arity;
}

// Two kinds of failure return an empty Value. An unknown name or a wrong argument count leaves
// `err` untouched, so callers have to rule these out through TimeMethodArity; an argument of the
// wrong type sets `err`. The receiver is taken to be a time without a check.
Value CallTimeMethod(const Value& receiver, std::string_view name, std::span<const Value> args,
                     std::string& err) {
  const MethodEntry* m = findMethod(name);
  // The cases below read args[0] without a test of their own and rely on this count.
  if (m == nullptr || args.size() != static_cast<std::size_t>(m->arity)) return {};
  const web::Time t = receiver.AsTime();
  switch (m->method) {
    case Method::kFormat: {
      if (!argOfType(args[0], Type::kText, "string", err)) return {};
      std::string out;
      AppendTimeFormat(t, receiver.Zone(), args[0].AsText(), out);
      return Value::OwnedText(std::move(out));
    }
    case Method::kBefore:
    case Method::kAfter:
    case Method::kEqual: {
      if (!argOfType(args[0], Type::kTime, "time", err)) return {};
      const auto order = CompareInstants(t, args[0].AsTime());
      // One comparison serves all three methods; they differ in the sign they accept.
      return Value::Bool(m->method == Method::kBefore ? order < 0
                         : m->method == Method::kAfter ? order > 0
                                                       : order == 0);
    }
    case Method::kString: return Value::OwnedText(PrintForm(receiver));
    case Method::kYear: return Value::Int(Civil(t).year);
    // The month stays a number that carries its name table, unlike the plain integers around it.
    case Method::kMonth: return Value::NamedInt(Civil(t).month, &kMonthNames);
    case Method::kDay: return Value::Int(Civil(t).day);
    case Method::kHour: return Value::Int(Civil(t).hour);
    case Method::kMinute: return Value::Int(Civil(t).minute);
    case Method::kSecond: return Value::Int(Civil(t).second);
    // Taken straight from the time, as a zone offset in whole seconds cannot change the fraction.
    case Method::kNanosecond: return Value::Int(t.nsec);
    case Method::kWeekday: return Value::NamedInt(Civil(t).weekday, &kWeekdayNames);
    case Method::kYearDay: return Value::Int(Civil(t).yearDay);
    case Method::kUnix: return Value::Int(t.sec.time_since_epoch().count());
    case Method::kUnixMilli: return Value::Int(unixMilli(t));
    // The offset plays no part: the zero instant counts as zero in any zone.
    case Method::kIsZero: return Value::Bool(t.sec == web::Time::kZero && t.nsec == 0);
    // The empty braces set the offset to zero; the instant stays the same.
    case Method::kUTC: return Value::TimeOf({t.sec, t.nsec, {}}, "UTC");
    case Method::kLocal: return localTime(t);
  }
  return {};
}

}  // namespace web::htmltemplate::internal
