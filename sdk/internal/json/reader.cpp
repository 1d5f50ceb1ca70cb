// The non-template parts of the reader: the thread's parser, the error texts
// and the full check of a JSON text.

#include "internal/json/reader.hpp"
#include "internal/json/stream_reader.hpp"
#include "internal/json/utf8.hpp"
#include "internal/json/validate.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvane::internal::json::detail {
namespace {

// A parser keeps buffers sized for the largest text it has seen (about 1.5
// times the text's size in touched memory). Reusing them matters: fresh
// buffers cost page faults that doubled the decoding time of a 54 MB reply
// here. After a text larger than this they are given back rather than kept
// for the thread.
constexpr std::size_t kKeepBytes = std::size_t{64} << 20;

// Bounded quotation of text that came from the peer.
std::string quoteBounded(std::string_view s) {
  constexpr std::size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  return fmt::format("{}...", s.substr(0, kMax));
}

std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view typeName(od::json_type t) noexcept {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "boolean";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

}  // namespace

od::parser& threadParser() noexcept {
  thread_local od::parser parser;
  return parser;
}

std::string& threadScratch() noexcept {
  thread_local std::string scratch;
  return scratch;
}

namespace {

// The document stream finds the next batch's structure on a second thread
// unless told otherwise; decoding stays on the caller's thread.
od::parser makeStreamParser() noexcept {
  od::parser parser;
  parser.threaded = false;
  return parser;
}

struct StreamParserSlot {
  od::parser parser = makeStreamParser();
  bool lent = false;
};

StreamParserSlot& threadStreamParser() noexcept {
  thread_local StreamParserSlot slot;
  return slot;
}

}  // namespace

StreamParserLease::StreamParserLease() noexcept : parser_(nullptr) {
  StreamParserSlot& slot = threadStreamParser();
  if (slot.lent) return;
  slot.lent = true;
  parser_ = &slot.parser;
}

StreamParserLease::~StreamParserLease() {
  if (parser_ == nullptr) return;
  StreamParserSlot& slot = threadStreamParser();
  if (slot.parser.capacity() > kBatchBytes) slot.parser = makeStreamParser();
  slot.lent = false;
}

namespace {

// The checker: simdjson's DOM parser, which runs on the CPU's best kernels and
// took half the time of a full On-Demand walk here.
simdjson::dom::parser makeDomParser() noexcept {
  simdjson::dom::parser parser;
  // Nesting as deep as the reader accepts. Should this fail (no memory), the
  // parser allocates again on first use, with its default depth.
  if (parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth) != simdjson::SUCCESS) return parser;
  return parser;
}

simdjson::dom::parser& threadDomParser() noexcept {
  thread_local simdjson::dom::parser parser = makeDomParser();
  return parser;
}

}  // namespace

void releaseLarge(std::size_t size) noexcept {
  if (size <= kKeepBytes) return;
  threadParser() = od::parser();
  threadDomParser() = makeDomParser();
  std::string& scratch = threadScratch();
  if (scratch.capacity() > kKeepBytes) std::string().swap(scratch);
}

error_code mismatch(DecodeState& st, od::json_type got, std::string_view target) {
  st.detail = fmt::format("cannot decode {} into {}", typeName(got), target);
  return simdjson::INCORRECT_TYPE;
}

error_code numberMismatch(DecodeState& st, std::string_view token, std::string_view target) {
  st.detail = fmt::format("cannot decode number {} into {}", quoteBounded(trimBlanks(token)), target);
  return simdjson::INCORRECT_TYPE;
}

error_code timeMismatch(DecodeState& st, const Error& err) {
  st.detail = err.Message();
  return simdjson::INCORRECT_TYPE;
}

error_code overBudget(DecodeState& st) {
  st.detail = "more records than the budget allows";
  return simdjson::MEMALLOC;  // a code no caller reads again or retries on
}

void pushPath(DecodeState& st, std::string_view key) { st.path.emplace_back(key); }

void pushIndex(DecodeState& st, std::size_t index) { st.path.push_back(fmt::format("[{}]", index)); }

bool isJSONNumber(std::string_view token) noexcept {
  const std::string_view s = trimBlanks(token);
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

Error decodeError(error_code code, const DecodeState& st) {
  if (st.detail.empty()) return Errorf("json: invalid JSON: {}", simdjson::error_message(code));
  if (st.path.empty()) return Errorf("json: {}", st.detail);
  std::string path;
  for (auto it = st.path.rbegin(); it != st.path.rend(); ++it) {
    if (!path.empty() && (it->empty() || it->front() != '[')) path.push_back('.');
    path.append(*it);
  }
  return Errorf("json: {} for field \"{}\"", st.detail, path);
}

bool isBareNull(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\n\r";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last + 1 - first) == "null";
}

namespace {

// The full On-Demand walk the reader itself does on skipped values.
error_code walkAll(const char* data, std::size_t size, std::size_t capacity) {
  // A lone number (1e400, say) is one token: simdjson's document walk does not
  // consume a scalar it cannot convert, so the text is judged by its grammar.
  std::string_view text = trimBlanks(std::string_view(data, size));
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\n\r")));
  if (!text.empty() && text.front() != '{' && text.front() != '[') {
    return isJSONNumber(text) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
  }
  od::document doc;
  error_code e = threadParser().iterate(data, size, capacity).get(doc);
  if (e == simdjson::SUCCESS) e = skipValue(doc, 0);
  if (e == simdjson::SUCCESS && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    e = simdjson::TRAILING_CONTENT;
  }
  return e;
}

}  // namespace

error_code validate(const char* data, std::size_t size, std::size_t capacity) {
  if (isBareNull(std::string_view(data, size))) return simdjson::SUCCESS;
  const bool padded = capacity >= size && capacity - size >= kPadding;
  simdjson::dom::element root;
  // Unpadded text is copied into the parser's own buffer.
  error_code e = threadDomParser().parse(data, size, !padded).get(root);
  if (e == simdjson::NUMBER_ERROR || e == simdjson::NUMBER_OUT_OF_RANGE) {
    // The DOM parser refuses integers of 2^64 and more and numbers beyond a
    // double (1e400), which are valid JSON: the walk decides.
    if (padded) {
      e = walkAll(data, size, capacity);
    } else {
      std::string& scratch = threadScratch();
      scratch.assign(data, size);
      scratch.reserve(size + kPadding);
      e = walkAll(scratch.data(), scratch.size(), scratch.capacity());
    }
  }
  releaseLarge(size);
  if (e == simdjson::UTF8_ERROR || e == simdjson::STRING_ERROR) {
    // Judged as the reader reads it: with U+FFFD for what the parser refuses.
    std::string repaired;
    if (repairText(std::string_view(data, size), repaired)) {
      return validate(repaired.data(), repaired.size(), repaired.capacity());
    }
  }
  if (e == simdjson::TAPE_ERROR || e == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) {
    e = trailingOrIncomplete(data, size, capacity, e);
  }
  return e;
}

error_code trailingOrIncomplete(const char* data, std::size_t size, std::size_t capacity, error_code e) {
  const std::size_t first = skipBlanks(data, size, 0);
  if (first >= size || (data[first] != '{' && data[first] != '[')) return e;
  const ValueExtent extent = valueEnd(data, size, first);
  if (extent.cut != simdjson::SUCCESS || skipBlanks(data, size, extent.end) >= size) return e;
  // Only a root value that is sound on its own is followed by "trailing" content.
  if (validate(data + first, extent.end - first, capacity - first) != simdjson::SUCCESS) return e;
  return simdjson::TRAILING_CONTENT;
}

namespace {

constexpr int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape \uXXXX at p (n bytes available), or -1.
int escapedUnit(const char* p, std::size_t n) noexcept {
  if (n < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int unit = 0;
  for (int i = 2; i < 6; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

}  // namespace

bool repairText(std::string_view text, std::string& out) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  constexpr std::string_view kEscapedReplacement = "\\ufffd";
  out.clear();
  out.reserve(text.size() + text.size() / 8 + kPadding);
  bool changed = false;
  const char* d = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(d[i]);
    if (c == '\\') {
      // A backslash only ever starts an escape (outside a string it is an
      // error either way): copy the escape whole, so \\ud800 stays as it is.
      const int unit = escapedUnit(d + i, n - i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escapedUnit(d + i + 6, n - i - 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(d + i, 12);
          i += 12;
        } else {
          out.append(kEscapedReplacement);
          changed = true;
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out.append(kEscapedReplacement);
        changed = true;
        i += 6;
      } else {
        const std::size_t len = std::min<std::size_t>(2, n - i);
        out.append(d + i, len);
        i += len;
      }
      continue;
    }
    const std::size_t len = utf8Length(reinterpret_cast<const unsigned char*>(d + i), n - i);
    if (len == 0) {
      out.append(kReplacement);
      changed = true;
      ++i;
    } else {
      out.append(d + i, len);
      i += len;
    }
  }
  if (out.capacity() - out.size() < kPadding) out.reserve(out.size() + kPadding);
  return changed;
}

error_code validate(std::string_view json) { return validate(json.data(), json.size(), json.size()); }

Error invalidJSON(error_code code) { return decodeError(code, DecodeState{}); }

}  // namespace tolvane::internal::json::detail
