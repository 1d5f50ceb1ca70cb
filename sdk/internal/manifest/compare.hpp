#pragma once
// Comparing two records field by field, walking their field tables: the
// value at a dotted path of wire keys, and the fields that a record built in
// code sets (those the writer writes with a value that is not empty).

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/json/fields.hpp"
#include "internal/json/writer.hpp"

namespace tolvane::internal::manifest {

template <typename M>
using MemberType = std::remove_cv_t<std::remove_reference_t<M>>;

// Whether a and b hold the same value at path (a field of T or, through its
// records, below it); their wire JSON in aText and bText when they differ. A
// path that names no field compares equal.
template <json::Record T>
bool SameAt(const T& a, const T& b, std::string_view path, std::string& aText, std::string& bText) {
  const std::size_t dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  bool same = true;
  std::apply(
      [&](const auto&... f) {
        (void)((f.key == head ? (
                                    [&] {
                                      using M = MemberType<decltype(a.*(f.member))>;
                                      if constexpr (json::Record<M>) {
                                        same = rest.empty() ? a.*(f.member) == b.*(f.member)
                                                            : SameAt(a.*(f.member), b.*(f.member), rest, aText, bText);
                                        if (!same && rest.empty()) {
                                          aText = json::Marshal(a.*(f.member)).value_or("?");
                                          bText = json::Marshal(b.*(f.member)).value_or("?");
                                        }
                                      } else {
                                        same = a.*(f.member) == b.*(f.member);
                                        if (!same) {
                                          aText = json::Marshal(a.*(f.member)).value_or("?");
                                          bText = json::Marshal(b.*(f.member)).value_or("?");
                                        }
                                      }
                                    }(),
                                    true)
                              : false) ||
               ...);
      },
      json::Fields<T>::value);
  return same;
}

// Appends the dotted paths of v's fields that hold a value that is not empty,
// records walked into, after prefix.
template <json::Record T>
void NonEmptyFields(const T& v, const std::string& prefix, std::vector<std::string>& out) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = MemberType<decltype(v.*(f.member))>;
              const std::string path = prefix.empty() ? std::string(f.key) : prefix + "." + std::string(f.key);
              if constexpr (json::Record<M>) {
                NonEmptyFields(v.*(f.member), path, out);
              } else if (!json::detail::isEmpty(v.*(f.member))) {
                out.push_back(path);
              }
            }(),
            ...);
      },
      json::Fields<T>::value);
}

}  // namespace tolvane::internal::manifest
