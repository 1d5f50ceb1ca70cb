#pragma once
// What a record may hold, taken from its field table (internal/types_json.hpp)
// and nowhere else: the keys of each record and the kind of each value. A
// located tree is checked against it (unknown and repeated keys, values of the
// wrong kind, each with its place), and a YAML tree is written as the JSON
// that the record reader then decodes, its scalars typed by the fields.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/json/fields.hpp"
#include "internal/json/reader.hpp"
#include "internal/manifest/tree.hpp"
#include "tolvane/v2/time.hpp"
#include "tolvane/v2/value.hpp"

namespace tolvane::internal::manifest {

struct Shape {
  enum class Kind : std::uint8_t { kString, kBool, kInt, kUint, kDouble, kTime, kAny, kRecord, kList, kMap };
  struct Field {
    std::string_view Key;
    const Shape* Of;
  };

  Kind What = Kind::kAny;
  std::string_view Name;        // what the record reader calls it in its errors: "string", "int64", "object"
  std::int64_t Min = 0;         // kInt
  std::uint64_t Max = 0;        // kInt, kUint
  std::vector<Field> Fields;    // kRecord, in table order
  const Shape* Item = nullptr;  // kList, kMap: each element's shape
};

template <typename T>
const Shape& ShapeOf();

namespace detail {

template <typename T>
Shape makeShape() {
  namespace j = ::tolvane::internal::json;
  Shape s;
  if constexpr (std::is_same_v<T, std::string>) {
    s.What = Shape::Kind::kString;
    s.Name = "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    s.What = Shape::Kind::kBool;
    s.Name = "bool";
  } else if constexpr (std::is_integral_v<T>) {
    s.What = std::is_signed_v<T> ? Shape::Kind::kInt : Shape::Kind::kUint;
    s.Name = j::detail::intName<T>();
    s.Min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    s.Max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  } else if constexpr (std::is_floating_point_v<T>) {
    s.What = Shape::Kind::kDouble;
    s.Name = "number";
  } else if constexpr (std::is_same_v<T, Time>) {
    s.What = Shape::Kind::kTime;
    s.Name = "RFC 3339 time";
  } else if constexpr (std::is_same_v<T, Value>) {
    s.What = Shape::Kind::kAny;
    s.Name = "value";
  } else if constexpr (j::detail::IsVector<T>::value) {
    s.What = Shape::Kind::kList;
    s.Name = "array";
    s.Item = &ShapeOf<typename T::value_type>();
  } else if constexpr (j::detail::IsStringMap<T>::value) {
    s.What = Shape::Kind::kMap;
    s.Name = "object";
    s.Item = &ShapeOf<typename T::mapped_type>();
  } else if constexpr (j::Record<T>) {
    s.What = Shape::Kind::kRecord;
    s.Name = "object";
    std::apply(
        [&](const auto&... f) {
          (s.Fields.push_back(
               {f.key,
                &ShapeOf<std::remove_cv_t<std::remove_reference_t<decltype(std::declval<T&>().*(f.member))>>>()}),
           ...);
        },
        j::Fields<T>::value);
  } else {
    static_assert(j::detail::kUnsupported<T>, "a member type the field tables do not support");
  }
  return s;
}

}  // namespace detail

// The shape of T, made once. An optional is the shape of what it holds (null
// is allowed anywhere); a pointer that of what it points at.
template <typename T>
const Shape& ShapeOf() {
  if constexpr (::tolvane::internal::json::detail::IsOptional<T>::value) {
    return ShapeOf<typename T::value_type>();
  } else if constexpr (std::is_pointer_v<T>) {
    return ShapeOf<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else {
    static const Shape shape = detail::makeShape<T>();
    return shape;
  }
}

struct Problem {
  Pos Where;
  std::string Message;
};

// How a tree came in: JSON values are typed by their syntax, YAML scalars by
// the field they fill.
enum class Syntax { kJSON, kYAML };

// The field of a record shape that key names: the exact key first, else the
// one equal ignoring ASCII case (as the record reader matches); -1 for none.
[[nodiscard]] int FindField(const Shape& record, std::string_view key);
// The known key nearest to key, for "did you mean"; empty when none is near.
[[nodiscard]] std::string NearestKey(const Shape& record, std::string_view key);

// Checks n against shape (a record shape for a record) and appends what is
// wrong to problems, every problem rather than the first. The fields set (their dotted paths in table spelling, a null
// value not being set) go to setFields when it is not null; a list, map or free value is set as a whole.
void Check(const Node& n, const Shape& shape, Syntax syntax, std::vector<Problem>& problems,
           std::vector<std::string>* setFields);

// The JSON text of a checked tree: a JSON tree's own bytes, a YAML tree
// written with each scalar as the kind its field takes (a YAML scalar of a
// free value as YAML's core schema reads it).
[[nodiscard]] std::string ToJSON(const Node& n, const Shape& shape, Syntax syntax);

// A value's text for messages: in double quotes, its quotes and backslashes
// escaped and then its control characters (EscapeControls).
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace tolvane::internal::manifest
