#pragma once
// Key matching for the record reader: a record's keys are matched against its
// table first by their raw bytes (right whenever the key holds no backslash),
// whole words at a time, then, unescaped, ignoring ASCII case.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/json/fields.hpp"

namespace tolvane::internal::json::detail {

inline bool asciiEqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Comparing a raw key with a table key of up to this length reads at most 64
// bytes from the key's first byte (its length and the closing quote, rounded
// up to whole 8-byte words): the key's own closing quote and the padding after
// the text are always there to read.
inline constexpr std::size_t kMaxFastKey = 60;

template <Record T>
inline constexpr auto kKeys =
    std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, Fields<T>::value);

// Whether no two keys of a table are the same: an exact match of the raw key
// is then the one field that matchKey would find.
template <std::size_t N>
constexpr bool distinctKeys(const std::array<std::string_view, N>& keys) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

// A table key followed by its closing quote, as the little-endian 8-byte
// words that loading the raw input gives, the last one masked to its bytes.
template <std::size_t Bytes>
struct KeyWords {
  std::array<std::uint64_t, (Bytes + 7) / 8> word{};
  std::uint64_t lastMask = 0;
};

template <Record T, std::size_t I>
constexpr auto makeKeyWords() {
  constexpr std::string_view key = std::get<I>(Fields<T>::value).key;
  KeyWords<key.size() + 1> k;
  for (std::size_t i = 0; i <= key.size(); ++i) {
    const auto c = static_cast<std::uint64_t>(static_cast<unsigned char>(i < key.size() ? key[i] : '"'));
    k.word[i / 8] |= c << (8 * (i % 8));
  }
  const std::size_t tail = (key.size() + 1) % 8;
  k.lastMask = tail == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * tail)) - 1;
  return k;
}

template <Record T, std::size_t I>
inline constexpr auto kKeyWords = makeKeyWords<T, I>();

// Whether the raw key at p (just after its opening quote) is exactly the key
// of field I: its bytes, then the closing quote. Compares whole words, so it
// reads up to 7 bytes past that quote, within reach (see kMaxFastKey).
template <Record T, std::size_t I>
inline bool isFieldKey(const char* p) noexcept {
  constexpr std::string_view key = std::get<I>(Fields<T>::value).key;
  if constexpr (std::endian::native != std::endian::little || key.size() > kMaxFastKey) {
    return std::memcmp(p, key.data(), key.size()) == 0 && p[key.size()] == '"';
  } else {
    constexpr auto& k = kKeyWords<T, I>;
    constexpr std::size_t words = k.word.size();
    bool same = true;
    [&]<std::size_t... W>(std::index_sequence<W...>) {
      ((same = same &&
               [&] {
                 std::uint64_t x;
                 std::memcpy(&x, p + 8 * W, 8);
                 if constexpr (W + 1 == words) x &= k.lastMask;
                 return x == k.word[W];
               }()),
       ...);
    }
    (std::make_index_sequence<words>{});
    return same;
  }
}

// Whether the raw key at p is the key of field `hint`.
template <Record T, std::size_t... I>
inline bool isHintedKey(std::size_t hint, const char* p, std::index_sequence<I...>) noexcept {
  bool same = false;
  (void)((hint == I ? (same = isFieldKey<T, I>(p), true) : false) || ...);
  return same;
}

// The first field from `from` on whose key the raw key at p is exactly; -1
// for none. A record's writer leaves out empty fields, so a key that is not
// the hinted one is nearly always a later one in table order.
template <Record T, std::size_t... I>
inline int findFieldKeyFrom(std::size_t from, const char* p, std::index_sequence<I...>) noexcept {
  int index = -1;
  (void)(((I >= from && isFieldKey<T, I>(p)) ? (index = static_cast<int>(I), true) : false) || ...);
  return index;
}

// The index of the field for key: exact match first (trying `hint`, the field
// after the previous one, before the others), else ignoring ASCII case; -1 for none.
template <std::size_t N>
inline int matchKey(const std::array<std::string_view, N>& keys, std::string_view key, std::size_t& hint) noexcept {
  if (hint < N && keys[hint] == key) return static_cast<int>(hint++);
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) {
      hint = i + 1;
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (asciiEqualFold(keys[i], key)) {
      hint = i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace tolvane::internal::json::detail
