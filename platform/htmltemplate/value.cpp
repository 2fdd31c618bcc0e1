/*
 * Builds the values a template runs on, reads their parts, and turns them into truth, text and
 * type names. Each owning factory moves its data into a shared allocation, makes the ordinary view
 * of it and then hangs the owner on that view, so copies and slices keep the storage alive. Lists
 * and records are read through function tables that travel with the value. Maps stay sorted with
 * unique keys, which the binary searches in Set and Find depend on. PrintForm and TextForm both
 * get their text from AppendPrintForm.
 */
#include "platform/htmltemplate/value.hpp"

#include "platform/htmltemplate/internal/composite.hpp"
#include "platform/htmltemplate/internal/timefmt.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace web::htmltemplate {
namespace {

// Static, because a list made from a span of Values stores this address, not a copy. Reading an
// element copies the Value, including its share of any owner.
const ListType kValueList{sizeof(Value), [](const void* p) { return *static_cast<const Value*>(p); }};

}  // namespace

Value::Value(const Map& map) {
  type_ = Type::kMap;
  u_.p = &map;
}

Value Value::OwnedText(std::string text) { return OwnedTrusted(Kind::kPlain, std::move(text)); }

Value Value::OwnedTrusted(Kind kind, std::string text) {
  // The string object itself lives in the shared allocation, so the view holds even for a short
  // text stored inside the object, and moving the pointer into owner_ moves no characters.
  auto owned = std::make_shared<const std::string>(std::move(text));
  Value v = Trusted(kind, *owned);
  v.owner_ = std::move(owned);
  return v;
}

Value Value::List(std::span<const Value> elems) { return List(elems.data(), elems.size(), &kValueList); }

Value Value::OwnedList(std::vector<Value> elems) {
  auto owned = std::make_shared<const std::vector<Value>>(std::move(elems));
  Value v = List(std::span<const Value>(*owned));
  v.owner_ = std::move(owned);
  return v;
}

Value Value::OwnedMap(Map map) {
  auto owned = std::make_shared<const Map>(std::move(map));
  Value v(*owned);
  v.owner_ = std::move(owned);
  return v;
}

Value Value::TimeOf(web::Time t, std::string_view zone) {
  Value v;
  v.type_ = Type::kTime;
  v.u_.i = t.sec.time_since_epoch().count();
  // The nanoseconds in the high half, the offset (which a zone keeps within a day or so)
  // as a 32-bit signed count of seconds in the low half.
  v.n_ = static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(t.nsec)) << 32 |
                                  static_cast<std::uint32_t>(static_cast<std::int32_t>(t.offset.count())));
  // The packed halves already fill n_, so the zone's length has its own field.
  v.t_ = zone.data();
  v.zoneLen_ = static_cast<std::uint32_t>(zone.size());
  return v;
}

Value Value::OwnedTimeOf(web::Time t, std::string zone) {
  auto owned = std::make_shared<const std::string>(std::move(zone));
  Value v = TimeOf(t, *owned);
  v.owner_ = std::move(owned);
  return v;
}

Value Value::Slice(std::size_t from, std::size_t to) const {
  // Starting from a copy carries over the owner, the kind and the element type. The caller must
  // keep from <= to <= size, as to - from is unsigned. With a stride of 24, Slice(2, 5) starts 48
  // bytes in and holds 3 elements.
  Value v = *this;
  if (type_ == Type::kList) {
    v.u_.p = static_cast<const char*>(u_.p) + from * static_cast<const ListType*>(t_)->stride;
  } else {
    v.u_.p = static_cast<const char*>(u_.p) + from;
  }
  v.n_ = to - from;
  return v;
}

const RecordField* Value::FieldByName(std::string_view name) const noexcept {
  // With empty names gone, name[0] can be read below, and equal lengths make f.name[0] readable
  // too. If two fields share a name, the first declared one is returned.
  if (name.empty()) return nullptr;
  for (const RecordField& f : AsRecordType().fields) {
    // Field names mostly differ in length or first letter; compare those before the bytes.
    if (f.name.size() != name.size() || f.name[0] != name[0]) continue;
    std::size_t i = 1;
    while (i < name.size() && f.name[i] == name[i]) ++i;
    if (i == name.size()) return &f;
  }
  return nullptr;
}

bool Value::FindField(std::string_view name, Value& out) const {
  const RecordField* f = FieldByName(name);
  // On a miss `out` keeps its old value.
  if (f == nullptr) return false;
  out = f->get(u_.p);
  return true;
}

web::Time Value::AsTime() const noexcept {
  using namespace std::chrono;
  // Undoes the packing in TimeOf. An offset of -3600 is stored as 0xFFFFF1F0 in the low half;
  // going through uint32 to int32 brings the sign back without touching the nanoseconds above it.
  const auto packed = static_cast<std::uint64_t>(n_);
  return web::Time{sys_seconds{seconds{u_.i}}, static_cast<std::int32_t>(packed >> 32),
                   seconds{static_cast<std::int32_t>(static_cast<std::uint32_t>(packed))}};
}

Map::Map(std::initializer_list<Entry> entries) : Map(std::vector<Entry>(entries)) {}

Map::Map(std::vector<Entry> entries) : entries_(std::move(entries)) {
  // Stability keeps equal keys in the order given, so the loop below can let the later one win:
  // {b,1}, {a,2}, {b,3} ends as {a,2}, {b,3}.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // Keep the last of equal keys.
  std::vector<Entry> unique;
  unique.reserve(entries_.size());
  for (auto& e : entries_) {
    if (!unique.empty() && unique.back().first == e.first) {
      unique.back().second = std::move(e.second);
    } else {
      unique.push_back(std::move(e));
    }
  }
  entries_ = std::move(unique);
}

void Map::Set(std::string key, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  // `it` is the first entry not less than the key, so inserting there keeps the order. The key is
  // compared before it is moved from.
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries_.insert(it, Entry{std::move(key), std::move(value)});
  }
}

bool Map::Find(std::string_view key, Value& out) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it == entries_.end() || it->first != key) return false;
  out = it->second;
  return true;
}

bool Truth(const Value& v) {
  switch (v.ValueType()) {
    case Type::kAbsent: return false;
    case Type::kBool: return v.AsBool();
    case Type::kInt: return v.AsInt() != 0;
    // NaN compares unequal to 0 and so counts as true; -0.0 counts as false.
    case Type::kFloat: return v.AsFloat() != 0;
    case Type::kText: return !v.AsText().empty();
    case Type::kList: return v.ListSize() != 0;
    case Type::kMap: return !v.AsMap().empty();
    case Type::kRecord:
    case Type::kTime: return true;
  }
  return true;
}

void AppendFloat(double d, std::string& out) {
  // NaN and infinities must leave here: to_chars writes them without the 'e' that the exponent
  // search below relies on.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (d == 0) {
    // -0.0 == 0 holds, so only the sign bit tells the two zeros apart.
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t epos = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped, while '-' is kept. 1234.5 gives
  // "1.2345e+03", exponent 3, and prints as "1234.5"; 1000000 gives exponent 6 and stays "1e+06".
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += sci;  // d.ddde±XX with at least two exponent digits
    return;
  }
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

namespace {

void appendTime(const Value& v, std::string& out) {
  internal::AppendTimeFormat(v.AsTime(), v.Zone(), internal::kTimePrintLayout, out);
}

}  // namespace

void AppendPrintForm(const Value& v, std::string& out) {
  switch (v.ValueType()) {
    case Type::kAbsent: out += "<nil>"; return;
    case Type::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Type::kInt: {
      if (std::string_view name = v.IntName(); !name.empty()) {
        out += name;
        return;
      }
      // The longest int64 takes 20 characters with its sign.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, static_cast<std::size_t>(res.ptr - buf));
      return;
    }
    case Type::kFloat: AppendFloat(v.AsFloat(), out); return;
    case Type::kText: out += v.AsText(); return;
    case Type::kList:
    case Type::kMap:
    case Type::kRecord:
      // The element callback comes back to this function, so nested values follow the same rules;
      // keys are appended unchanged.
      return internal::AppendComposite(
          v, false, out, [&out](const Value& elem) { AppendPrintForm(elem, out); },
          [&out](std::string_view key) { out += key; });
    case Type::kTime: appendTime(v, out); return;
  }
}

std::string PrintForm(const Value& v) {
  std::string out;
  AppendPrintForm(v, out);
  return out;
}

std::string_view TextForm(const Value& v, std::string& scratch) {
  if (v.IsText()) return v.AsText();
  // Absent must be caught here, since its print form is "<nil>".
  if (v.IsAbsent()) return {};
  // The result views `scratch` from here on, so it is good only until the caller next changes that
  // string.
  scratch.clear();
  AppendPrintForm(v, scratch);
  return scratch;
}

std::string_view TypeName(const Value& v) {
  switch (v.ValueType()) {
    case Type::kAbsent: return "<nil>";
    case Type::kBool: return "bool";
    // A named int reports the type name from its table, even for a value that has no name there.
    case Type::kInt: return v.Names() != nullptr ? v.Names()->type : "int";
    case Type::kFloat: return "float64";
    case Type::kText:
      switch (v.TextKind()) {
        case Kind::kPlain: return "string";
        case Kind::kHTML: return "HTML";
        case Kind::kHTMLAttr: return "HTMLAttr";
        case Kind::kURL: return "URL";
        case Kind::kJS: return "JS";
        case Kind::kJSStr: return "JSStr";
        case Kind::kCSS: return "CSS";
        case Kind::kSrcset: return "Srcset";
      }
      return "string";
    case Type::kList: return "list";
    case Type::kMap: return "map";
    case Type::kRecord: return v.AsRecordType().name;
    case Type::kTime: return "time";
  }
  return "";
}

}  // namespace web::htmltemplate
