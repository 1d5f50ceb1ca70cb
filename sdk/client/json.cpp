// The public wire JSON functions over the codec, and the search for where a
// text stops being JSON.

#include "tolvane/v2/json.hpp"

#include "internal/json/indent.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "internal/types_json.hpp"

#include <cctype>
#include <cstddef>

namespace tolvane {
// Turns the public types into JSON text and back by way of the internal codec. Decoding clears the
// target, runs the codec's reader and, if that fails, walks the text a second time with SyntaxScan
// to find the byte where the grammar breaks. That byte becomes a line and column in front of the
// reader's error. Text that is well-formed JSON but is refused for another reason keeps the
// reader's error as it is.
inline namespace v2 {
namespace {

// Walks the JSON grammar and stops at the first byte that breaks it; only
// asked for text the parser has already refused, so it need not be fast.
class SyntaxScan {
 public:
  explicit SyntaxScan(std::string_view s) : s_(s) {}

  // The offset of the first byte that breaks the grammar, or npos.
  std::size_t ErrorOffset() {
    blanks();
    // Every helper moves i_ only past bytes it accepts, so after a failure i_ is the offset of the
    // offending byte, or the text's length if it ended too early.
    if (!value(0)) return i_;
    blanks();
    // Only one value is allowed: in "1 2" the scan stops at offset 2, the start of the second.
    return i_ == s_.size() ? std::string_view::npos : i_;
  }

 private:
  // value() and container() call each other, so this bounds the stack that deeply nested text can
  // use. A value nested deeper counts as the point of the error.
  static constexpr int kMaxDepth = 1024;

  [[nodiscard]] bool more() const { return i_ < s_.size(); }
  // Callers check more() first; at the end of the text there is no byte to read.
  [[nodiscard]] char peek() const { return s_[i_]; }
  void blanks() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    // Compares byte by byte so that i_ ends on the first wrong letter: "trux" stops at offset 3.
    for (char c : word) {
      if (!more() || peek() != c) return false;
      ++i_;
    }
    return true;
  }
  bool digits() {
    if (!more() || peek() < '0' || peek() > '9') return false;
    while (more() && peek() >= '0' && peek() <= '9') ++i_;
    return true;
  }
  bool number() {
    if (peek() == '-') ++i_;
    // A leading zero stands alone: for "01" the number ends after the 0, and the caller then finds
    // the 1 where it expects a separator or the end.
    if (more() && peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (more() && peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (more() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    ++i_;  // the opening quote
    while (more()) {
      // Unsigned, because where char is signed the bytes of a non-ASCII character would be
      // negative and be taken for control characters.
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (!more()) return false;
        const char e = peek();
        if (e == 'u') {
          // Ends with i_ on the fourth hex digit; the shared ++i_ below then steps past it, as it
          // does for a one-letter escape.
          for (int k = 0; k < 4; ++k) {
            ++i_;
            if (!more() || !std::isxdigit(static_cast<unsigned char>(peek()))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++i_;
    }
    // The closing quote is missing, and i_ is at the end of the text.
    return false;
  }
  bool value(int depth) {
    if (!more() || depth > kMaxDepth) return false;
    switch (peek()) {
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      // Any byte that starts no other value lands here too; number() then fails without moving
      // unless the byte is a minus sign.
      default:
        return number();
    }
  }
  bool container(int depth, char close, bool object) {
    ++i_;
    blanks();
    // An empty container is accepted only here, right after the opening bracket. After a comma a
    // value or key must follow, so "[1,]" breaks at offset 3.
    if (more() && peek() == close) {
      ++i_;
      return true;
    }
    for (;;) {
      if (object) {
        // string() skips the first byte unread, so the quote has to be checked before the call.
        if (!more() || peek() != '"' || !string()) return false;
        blanks();
        if (!more() || peek() != ':') return false;
        ++i_;
        blanks();
      }
      if (!value(depth + 1)) return false;
      blanks();
      if (!more()) return false;
      if (peek() == close) {
        ++i_;
        return true;
      }
      if (peek() != ',') return false;
      ++i_;
      blanks();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The reader's error, with the line and column of a syntax error in front.
Error located(std::string_view json, Error err) {
  if (!err) return err;
  const std::size_t offset = SyntaxScan(json).ErrorOffset();
  // The grammar is intact, so the error is about something else and has no position to give.
  if (offset == std::string_view::npos) return err;
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (json[k] == '\n') {
      ++line;
      lineStart = k + 1;
    }
  }
  return Wrapf(std::move(err), "line {}, column {}", line, offset - lineStart + 1);
}

template <typename T>
Error decode(std::string_view json, T& out) {
  // Starts from a default value, so a target that is used again keeps nothing from its earlier
  // content.
  out = T{};
  return located(json, internal::json::Unmarshal(json, out));
}

}  // namespace

// One plain overload per type, each a call to the codec's template, which is thus used in this
// unit and not by callers.
Result<std::string> EncodeJSON(const App& v) { return internal::json::Marshal(v); }
Result<std::string> EncodeJSON(const AppInstance& v) { return internal::json::Marshal(v); }
Result<std::string> EncodeJSON(const Cloudlet& v) { return internal::json::Marshal(v); }
Result<std::string> EncodeJSON(const CloudletManifest& v) { return internal::json::Marshal(v); }
Result<std::string> EncodeJSON(const CloudletResourceUsage& v) { return internal::json::Marshal(v); }
Result<std::string> EncodeJSON(const std::vector<App>& v) { return internal::json::Marshal(v); }
Result<std::string> EncodeJSON(const std::vector<AppInstance>& v) { return internal::json::Marshal(v); }
Result<std::string> EncodeJSON(const std::vector<Cloudlet>& v) { return internal::json::Marshal(v); }
Result<std::string> EncodeJSON(const Value& v) { return internal::json::Marshal(v); }

Error DecodeJSON(std::string_view json, App& out) { return decode(json, out); }
Error DecodeJSON(std::string_view json, AppInstance& out) { return decode(json, out); }
Error DecodeJSON(std::string_view json, Cloudlet& out) { return decode(json, out); }
Error DecodeJSON(std::string_view json, Value& out) { return decode(json, out); }

Result<std::string> IndentJSON(std::string_view json) { return internal::json::Indent(json); }

}  // namespace v2
}  // namespace tolvane
