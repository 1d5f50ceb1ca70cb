#pragma once
// A generic JSON value, as decoded where the wire form is open (the resource
// usage of a cloudlet): null, a boolean, a number (always a double, also for
// integers), a text, an array or an object with keys in ascending order.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane {
inline namespace v2 {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  // Every number is a double, as JSON numbers are decoded.
  template <typename N>
  requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>) Value(N n)
  noexcept : v_(static_cast<double>(n)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  [[nodiscard]] Kind GetKind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool IsNull() const noexcept { return GetKind() == Kind::Null; }
  [[nodiscard]] bool IsBool() const noexcept { return GetKind() == Kind::Bool; }
  [[nodiscard]] bool IsNumber() const noexcept { return GetKind() == Kind::Number; }
  [[nodiscard]] bool IsString() const noexcept { return GetKind() == Kind::String; }
  [[nodiscard]] bool IsArray() const noexcept { return GetKind() == Kind::Array; }
  [[nodiscard]] bool IsObject() const noexcept { return GetKind() == Kind::Object; }

  // The held value when it is of that kind, else nullptr.
  [[nodiscard]] const bool* AsBool() const noexcept { return std::get_if<bool>(&v_); }
  [[nodiscard]] const double* AsNumber() const noexcept { return std::get_if<double>(&v_); }
  [[nodiscard]] const std::string* AsString() const noexcept { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Array* AsArray() const noexcept { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Object* AsObject() const noexcept { return std::get_if<Object>(&v_); }
  [[nodiscard]] Array* AsArray() noexcept { return std::get_if<Array>(&v_); }
  [[nodiscard]] Object* AsObject() noexcept { return std::get_if<Object>(&v_); }

  // The member of an object under key; nullptr when absent or not an object.
  [[nodiscard]] const Value* Find(std::string_view key) const;

  // For std::visit: null is std::monostate.
  using Variant = std::variant<std::monostate, bool, double, std::string, Array, Object>;
  [[nodiscard]] const Variant& GetVariant() const noexcept { return v_; }

  // Structural equality; numbers compare as doubles.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

// The default notation of a decoded value: numbers in their shortest
// round-trip form (plain when the power of ten of the first significant digit
// lies in [-4, 5], else 1e+06, 1.048576e+06, 1e-05), texts bare, true/false,
// null as <nil>, objects as map[k:v k2:v2] in ascending key order, arrays as
// [a b].
[[nodiscard]] std::string FormatValue(const Value& v);

}  // namespace v2
}  // namespace tolvane

// fmt::format("{}", value) writes FormatValue(value).
template <>
struct fmt::formatter<tolvane::Value> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tolvane::Value& v, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(tolvane::FormatValue(v), ctx);
  }
};

#endif  // TOLVANE_CXX20
