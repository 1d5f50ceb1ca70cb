// The non-template parts of the reading machinery: the thread's parsers and
// the error texts.

#include "internal/json/read_state.hpp"

#include <fmt/format.h>

#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::internal::json::detail {
inline namespace TOLVANE_JSON_KERNEL_NS {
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

simdjson::dom::parser makeDomParser() noexcept {
  simdjson::dom::parser parser;
  // Nesting as deep as the reader accepts. Should this fail (no memory), the
  // parser allocates again on first use, with its default depth.
  if (parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth) != simdjson::SUCCESS) return parser;
  return parser;
}

}  // namespace

simdjson::dom::parser& threadDomParser() noexcept {
  thread_local simdjson::dom::parser parser = makeDomParser();
  return parser;
}

void adviseHugePages(void* begin, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHuge - 1);
  // Advice only: where it cannot be taken, the pages are ordinary ones.
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)bytes;
#endif
}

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

}  // namespace TOLVANE_JSON_KERNEL_NS
}  // namespace tolvane::internal::json::detail
