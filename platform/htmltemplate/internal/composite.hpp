#pragma once

// The printed shape of lists, maps and records, which the print form and printf's verbs share:
// `[a b]`, `map[k:v k2:v2]` in key order, `{a b}` (`{Name:a Other:b}` with field names).

#include "platform/htmltemplate/value.hpp"

#include <string>
#include <string_view>

namespace web::htmltemplate::internal {

// Appends `v`, a list, map or record, writing each element through `elem(const Value&)` and
// each map key through `key(std::string_view)`.
template <class Elem, class Key>
void AppendComposite(const Value& v, bool fieldNames, std::string& out, Elem elem, Key key) {
  switch (v.ValueType()) {
    case Type::kList:
      out.push_back('[');
      for (std::size_t i = 0; i < v.ListSize(); ++i) {
        if (i) out.push_back(' ');
        elem(v.ListAt(i));
      }
      out.push_back(']');
      return;
    case Type::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out.push_back(' ');
        first = false;
        key(std::string_view(k));
        out.push_back(':');
        elem(e);
      }
      out.push_back(']');
      return;
    }
    case Type::kRecord:
      out.push_back('{');
      for (std::size_t i = 0; i < v.FieldCount(); ++i) {
        if (i) out.push_back(' ');
        if (fieldNames) {
          out += v.FieldName(i);
          out.push_back(':');
        }
        elem(v.FieldAt(i));
      }
      out.push_back('}');
      return;
    default: return;
  }
}

}  // namespace web::htmltemplate::internal
