#pragma once

// The dynamically typed values templates work on. A Value is small, immutable and cheap to
// copy. Texts, lists, maps and records are normally *views* of data owned by the caller (the
// page data outlives the render); values made during execution (results of printf, etc.)
// own their storage through a shared pointer.

#include "platform/base/time.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::htmltemplate {

// The seven trusted kinds; kPlain is ordinary text (no kind).
enum class Kind : std::uint8_t { kPlain, kHTML, kHTMLAttr, kURL, kJS, kJSStr, kCSS, kSrcset };

enum class Type : std::uint8_t { kAbsent, kBool, kInt, kFloat, kText, kList, kMap, kRecord, kTime };

class Value;
class Map;

// Text that is known to be safe HTML; inserted unescaped in HTML text.
class TrustedHtml {
 public:
  TrustedHtml() = default;
  explicit TrustedHtml(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Describes a record type: its name (used in messages) and its fields in declaration order.
// `get` reads the field from the object the record value points at.
struct RecordField {
  std::string_view name;
  Value (*get)(const void* obj);
};
struct RecordType {
  std::string_view name;
  std::span<const RecordField> fields;
};

// Names an int's values, for ints that print as a name but compare and count as numbers (a
// month, a day of the week): `names[i - first]` is the name of i; other values print as
// numbers. `type` is the type name in messages.
struct IntNames {
  std::string_view type;
  std::int64_t first;
  std::span<const std::string_view> names;
};

// Describes the elements of a list view: element i lives at base + i * stride and is read
// with `get`.
struct ListType {
  std::size_t stride;
  Value (*get)(const void* elem);
};

class Value {
 public:
  Value() = default;  // absent
  // Views of text; the characters must outlive every use of the value.
  explicit Value(std::string_view text) : Value(Text(text)) {}
  explicit Value(const char* text) : Value(Text(text)) {}
  explicit Value(const std::string& text) : Value(Text(text)) {}
  Value(std::string&&) = delete;  // would dangle; use Value::OwnedText
  // A view of trusted HTML (kind HTML).
  explicit Value(const TrustedHtml& html) : Value(Trusted(Kind::kHTML, html.Text())) {}
  // A view of a map (the page data); implicit so that Data can be passed where a Value is expected.
  Value(const Map& map);  // NOLINT(google-explicit-constructor)

  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  static Value NamedInt(std::int64_t i, const IntNames* names);
  static Value Float(double d);
  static Value Text(std::string_view text);                   // view
  static Value OwnedText(std::string text);                   // owns its characters
  static Value Trusted(Kind kind, std::string_view text);     // view
  static Value OwnedTrusted(Kind kind, std::string text);
  static Value List(std::span<const Value> elems);            // view
  static Value OwnedList(std::vector<Value> elems);
  // A view over `size` caller-owned elements starting at `base`, read through `type`.
  static Value List(const void* base, std::size_t size, const ListType* type);
  template <class T>
  static Value List(std::span<const T> elems, const ListType* type) {
    return List(static_cast<const void*>(elems.data()), elems.size(), type);
  }
  static Value OwnedMap(Map map);
  static Value Record(const void* obj, const RecordType* type);  // view
  // A time with an optional zone abbreviation (empty: the zone has no name, and a zero offset
  // is taken as UTC). `zone` is a view.
  static Value TimeOf(web::Time t, std::string_view zone = {});
  static Value OwnedTimeOf(web::Time t, std::string zone);  // owns the zone's characters

  Type ValueType() const noexcept { return type_; }
  Kind TextKind() const noexcept { return kind_; }  // kPlain unless a trusted text
  bool IsAbsent() const noexcept { return type_ == Type::kAbsent; }
  bool IsText() const noexcept { return type_ == Type::kText; }  // plain or trusted

  // Accessors; each requires the matching ValueType().
  bool AsBool() const noexcept { return u_.b; }
  std::int64_t AsInt() const noexcept { return u_.i; }
  // The names of an int's values, or null for an ordinary int.
  const IntNames* Names() const noexcept { return static_cast<const IntNames*>(t_); }
  // The name of a named int, or empty when it has none.
  std::string_view IntName() const noexcept;
  double AsFloat() const noexcept { return u_.d; }
  std::string_view AsText() const noexcept { return {static_cast<const char*>(u_.p), n_}; }
  std::size_t ListSize() const noexcept { return n_; }
  Value ListAt(std::size_t i) const;
  // Elements [from, to) of a list or bytes [from, to) of a text (kind kept), sharing storage.
  Value Slice(std::size_t from, std::size_t to) const;
  const Map& AsMap() const noexcept { return *static_cast<const Map*>(u_.p); }
  const RecordType& AsRecordType() const noexcept { return *static_cast<const RecordType*>(t_); }
  const void* RecordObject() const noexcept { return u_.p; }
  std::size_t FieldCount() const noexcept { return AsRecordType().fields.size(); }
  std::string_view FieldName(std::size_t i) const noexcept { return AsRecordType().fields[i].name; }
  Value FieldAt(std::size_t i) const { return AsRecordType().fields[i].get(u_.p); }
  // Looks a record field up by name; false when the record has no such field.
  bool FindField(std::string_view name, Value& out) const;
  // The field called `name` of this record's type, or null.
  const RecordField* FieldByName(std::string_view name) const noexcept;
  web::Time AsTime() const noexcept;
  std::string_view Zone() const noexcept { return {static_cast<const char*>(t_), zoneLen_}; }

 private:
  Type type_ = Type::kAbsent;
  Kind kind_ = Kind::kPlain;
  std::uint32_t zoneLen_ = 0;
  union {
    bool b;
    std::int64_t i;
    double d;
    const void* p;
  } u_{.i = 0};
  std::size_t n_ = 0;           // text length, list size; a time's nanoseconds and offset
  const void* t_ = nullptr;     // ListType, RecordType, IntNames or zone characters
  std::shared_ptr<const void> owner_;  // keeps owned storage alive
};

// A map from text keys to values, kept in ascending byte order of the keys. Built once (from
// an initializer list, or entry by entry with Set) and read afterwards. The page data is such a map:
//   htmltemplate::Data data{{"title", Value::Text("Pocetna")}, {"articles", list}};
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  Map() = default;
  Map(std::initializer_list<Entry> entries);
  explicit Map(std::vector<Entry> entries);  // sorted here; a later duplicate key wins

  // Inserts or replaces.
  void Set(std::string key, Value value);
  // The value stored under `key`; false when absent.
  bool Find(std::string_view key, Value& out) const;
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

using Data = Map;

// Views are made on every field access; keep making them cheap.
inline Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.u_.b = b;
  return v;
}

inline Value Value::Int(std::int64_t i) {
  Value v;
  v.type_ = Type::kInt;
  v.u_.i = i;
  return v;
}

inline Value Value::NamedInt(std::int64_t i, const IntNames* names) {
  Value v = Int(i);
  v.t_ = names;
  return v;
}

inline std::string_view Value::IntName() const noexcept {
  const IntNames* names = Names();
  if (names == nullptr || u_.i < names->first ||
      u_.i - names->first >= static_cast<std::int64_t>(names->names.size())) {
    return {};
  }
  return names->names[static_cast<std::size_t>(u_.i - names->first)];
}

inline Value Value::Float(double d) {
  Value v;
  v.type_ = Type::kFloat;
  v.u_.d = d;
  return v;
}

inline Value Value::Text(std::string_view text) { return Trusted(Kind::kPlain, text); }

inline Value Value::Trusted(Kind kind, std::string_view text) {
  Value v;
  v.type_ = Type::kText;
  v.kind_ = kind;
  v.u_.p = text.data();
  v.n_ = text.size();
  return v;
}

inline Value Value::List(const void* base, std::size_t size, const ListType* type) {
  Value v;
  v.type_ = Type::kList;
  v.u_.p = base;
  v.n_ = size;
  v.t_ = type;
  return v;
}

inline Value Value::Record(const void* obj, const RecordType* type) {
  Value v;
  v.type_ = Type::kRecord;
  v.u_.p = obj;
  v.t_ = type;
  return v;
}

inline Value Value::ListAt(std::size_t i) const {
  const auto* type = static_cast<const ListType*>(t_);
  return type->get(static_cast<const char*>(u_.p) + i * type->stride);
}

// Truth (empty values are false): absent, false, 0, 0.0, "", empty list, empty map.
bool Truth(const Value& v);

// Appends the print form of `v` (what print and %v write).
void AppendPrintForm(const Value& v, std::string& out);
std::string PrintForm(const Value& v);
// Appends the print form of a float: shortest digits, exponent form below 1e-4 and from 1e6.
void AppendFloat(double d, std::string& out);

// The text a value stands for when escaped: text as is, absent as "", anything else its print
// form (written into `scratch`, which the result may then point into).
std::string_view TextForm(const Value& v, std::string& scratch);

// The type name used in messages and printf diagnostics: string, int, float64, bool, HTML
// (and the other kind names), list, map, time, the record's type name; "<nil>" for absent.
std::string_view TypeName(const Value& v);

}  // namespace web::htmltemplate
