#pragma once
// A JSON text with the spare readable bytes after it that the parser needs,
// so that the reader parses a body where it lies instead of copying it.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::internal::json {

// How many readable bytes the parser needs after the end of the text.
inline constexpr std::size_t kPadding = 64;

// JSON text followed by at least kPadding readable bytes (of any content), so
// the reader parses it where it lies instead of copying it first. A view
// whose buffer is too short is still accepted: it is then copied.
class PaddedView {
 public:
  // data[0, size) is the text; data[0, capacity) must be readable.
  constexpr PaddedView(const char* data, std::size_t size, std::size_t capacity) noexcept
      : data_(data), size_(size), capacity_(capacity) {}

  // The text of s, reserving kPadding spare bytes in s when it has fewer
  // (which reallocates s once). s must stay unchanged while the view is used.
  [[nodiscard]] static PaddedView Of(std::string& s) {
    if (s.capacity() - s.size() < kPadding) s.reserve(s.size() + kPadding);
    return PaddedView(s.data(), s.size(), s.capacity());
  }

  [[nodiscard]] constexpr std::string_view View() const noexcept { return {data_, size_}; }
  [[nodiscard]] constexpr const char* data() const noexcept { return data_; }
  [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
  [[nodiscard]] constexpr std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] constexpr bool Padded() const noexcept { return capacity_ >= size_ && capacity_ - size_ >= kPadding; }

  // The part of this text that `part` (a view into it) covers; the rest of the
  // buffer stays readable after it and serves as its padding.
  [[nodiscard]] constexpr PaddedView Sub(std::string_view part) const noexcept {
    const auto offset = static_cast<std::size_t>(part.data() - data_);
    return PaddedView(part.data(), part.size(), capacity_ - offset);
  }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t capacity_;
};

}  // namespace tolvane::internal::json
