// The non-template parts of the reader: the thread's parser, the error texts
// and the full check of a JSON text.

#include <fmt/format.h>

#include <algorithm>

#include "internal/json/read_document.hpp"
#include "internal/json/stream_reader.hpp"
#include "internal/json/utf8_repair.hpp"
#include "internal/json/validate.hpp"

namespace tolvane::internal::json::detail {
namespace {

// A parser keeps buffers sized for the largest text it has seen (about 1.5
// times the text's size in touched memory); reusing them spares the page
// faults of fresh ones. After a text larger than this they are given back
// rather than kept for the thread.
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

// The checker: simdjson's DOM parser, which runs on the CPU's best kernels,
// faster than a full On-Demand walk.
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

error_code validate(const char* data, std::size_t size, std::size_t capacity) {
  if (isBareNull(std::string_view(data, size))) return simdjson::SUCCESS;
  const bool padded = capacity >= size && capacity - size >= kPadding;
  simdjson::dom::element root;
  // Unpadded text is copied into the parser's own buffer.
  error_code e = threadDomParser().parse(data, size, !padded).get(root);
  if (e == simdjson::NUMBER_ERROR || e == simdjson::NUMBER_OUT_OF_RANGE) {
    // Valid numbers that the DOM parser refuses (simdjson_faults.hpp): the walk decides.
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

error_code validate(std::string_view json) { return validate(json.data(), json.size(), json.size()); }

Error invalidJSON(error_code code) { return decodeError(code, DecodeState{}); }

}  // namespace tolvane::internal::json::detail
