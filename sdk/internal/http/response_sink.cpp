// The header and body callbacks of a hop.

#include "internal/http/response_sink.hpp"

#include <algorithm>
#include <new>

#include "internal/http/redirects.hpp"
#include "internal/json/padded_view.hpp"

namespace tolvane::internal::http {

namespace {

// Nothing but blanks and the line break: the end of a header block. Looks no
// further than the first character of a header line.
bool isBlankLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The number at the start of s as atol reads it (blanks, a sign, digits),
// without making a C string of the status line's three characters.
long leadingNumber(std::string_view s) {
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < s.size() && blank(s[i])) ++i;
  const bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  return negative ? -v : v;
}

}  // namespace

bool ResponseSink::IsRedirect() const { return IsFollowed(Status) && Header.Find("Location").has_value(); }

void ResponseSink::choosePolicy() {
  if (IsRedirect()) {
    Policy = BodyPolicy{kRedirectBodyLimit};  // drained only, as the redirect is followed
  } else {
    Policy = Limit != nullptr && *Limit ? (*Limit)(Status) : BodyPolicy{};
  }
  PolicyKnown = true;
}

// libcurl hands over every header block (interim 1xx answers, the replies of
// followed redirects): each status line starts over.
std::size_t ResponseSink::onHeader(char* p, std::size_t size, std::size_t n, void* self) noexcept {
  auto* t = static_cast<ResponseSink*>(self);
  try {
    t->header(std::string_view(p, size * n));
  } catch (const std::bad_alloc&) {
    t->OutOfMemory = true;
    return 0;
  }
  return size * n;
}

void ResponseSink::header(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    std::size_t sp = line.find(' ');
    Status = sp == std::string_view::npos ? 0 : leadingNumber(line.substr(sp + 1, 3));
    Header.Clear();
    Header.Reserve(256);  // a controller's header block, mostly in one allocation
    HeadersDone = false;
    Data.clear();
    PolicyKnown = false;
    Truncated = false;
  } else if (isBlankLine(line)) {
    // The end of a block; an interim 1xx answer is not final.
    if (Status >= 200) {
      HeadersDone = true;
      choosePolicy();
      // Only a body read for a bounded time asks when the headers ended.
      if (Policy.ReadFor.count() > 0) HeadersAt = std::chrono::steady_clock::now();
    }
  } else {
    Header.AddLine(line);
  }
}

// A short count ends the transfer with CURLE_WRITE_ERROR, and libcurl does not
// reuse the connection.
std::size_t ResponseSink::onWrite(char* p, std::size_t size, std::size_t n, void* self) noexcept {
  auto* t = static_cast<ResponseSink*>(self);
  std::size_t len = size * n;
  if (!t->PolicyKnown) t->choosePolicy();
  const std::size_t keep = t->Policy.Keep;
  const std::size_t cap = std::min(keep, t->MaxBody);
  const std::size_t room = cap - std::min(cap, t->Data.size());
  std::size_t take = len;
  if (len > room) {
    if (keep > t->MaxBody) {
      t->TooLarge = true;
      return 0;
    }
    // Keep what fits and stop.
    take = room;
    t->Truncated = true;
  }
  try {
    // Growing as append would, but always with the slack the JSON parser
    // reads past the end, so that the body is decoded where it lies.
    if (std::string& d = t->Data; d.capacity() - d.size() < take + json::kPadding) {
      d.reserve(std::max(d.size() + take + json::kPadding, 2 * d.capacity()));
    }
    t->Data.append(p, take);
  } catch (const std::bad_alloc&) {
    t->OutOfMemory = true;
    return 0;
  }
  return take;
}

}  // namespace tolvane::internal::http
