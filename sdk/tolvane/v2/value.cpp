// The %v notation of generic values (FormatValue), and the lookup of a key.

#include "tolvane/v2/value.hpp"

#include <cmath>

#include "tolvane/v2/internal/number_format.hpp"

namespace tolvane {
// Turns a value tree into one line of text and looks up object members. FormatValue starts an
// empty string and hands it to appendValue, which recurses into arrays and objects, appending to
// that same string, and passes numbers to appendNumber. Find is separate and does not recurse.
inline namespace v2 {
namespace {

void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-Inf" : "+Inf");
    return;
  }
  const auto d = internal::json::Shortest(v);
  // 100000 has exponent 5 and stays plain; 1000000 has 6 and becomes 1e+06.
  if (d.exponent >= -4 && d.exponent <= 5) {
    internal::json::AppendPlain(out, d);
  } else {
    internal::json::AppendExponent(out, d, 2);
  }
}

void appendValue(std::string& out, const Value& v) {
  // GetKind is the variant's index, so Kind must list its names in the order of Variant's
  // alternatives, or the unchecked dereferences below would hit nullptr.
  switch (v.GetKind()) {
    case Value::Kind::Null:
      out.append("<nil>");
      break;
    case Value::Kind::Bool:
      out.append(*v.AsBool() ? "true" : "false");
      break;
    case Value::Kind::Number:
      appendNumber(out, *v.AsNumber());
      break;
    case Value::Kind::String:
      // No quoting or escaping: an array holding the one text "a b" prints like one holding "a"
      // and "b".
      out.append(*v.AsString());
      break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.AsArray()) {
        if (!first) out.push_back(' ');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.append("map[");
      bool first = true;
      for (const auto& [key, e] : *v.AsObject()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(key);
        out.push_back(':');
        appendValue(out, e);
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace

const Value* Value::Find(std::string_view key) const {
  const Object* o = AsObject();
  if (o == nullptr) return nullptr;
  // std::map<std::string, Value> has no heterogeneous lookup.
  auto it = o->find(std::string(key));
  // A member holding null still gives a non-null pointer. It points into the map, so erasing the
  // member invalidates it.
  return it == o->end() ? nullptr : &it->second;
}

std::string FormatValue(const Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

}  // namespace v2
}  // namespace tolvane
