// What the HTTP server adds to its parser in reading a request, and the
// lookup of a field in the head it parsed.

#include "emulator/http_request.hpp"

#include <strings.h>

#include <boost/beast/core/string.hpp>
#include <cctype>
#include <vector>

namespace tolvane::emulator::http {

// Sizes are compared first because strncasecmp gets a bare pointer and would not stop at the
// view's end. The returned view points into Header, so it must not outlive the head or a change to
// its fields.
std::optional<std::string_view> RequestHead::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return std::string_view(v);
  }
  return std::nullopt;
}

// The query is cut off before decoding, so an escaped %3F stays in the path as a question mark.
std::string DecodePath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so a trailing "%4" is copied as it is. Decoding is one
    // pass: "%2541" gives "%41".
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// State carries over between calls, so a line may be split anywhere. Bytes after the empty line
// are not taken.
std::size_t LineBlock::Feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && !ended_) {
    const char c = bytes[i++];
    ++bytes_;
    if (c == '\n') {
      ended_ = lineBytes_ == 0;
      lineBytes_ = 0;
    } else if (c != '\r') {
      if (lineBytes_ == 0 && (c == ' ' || c == '\t')) folded_ = true;
      ++lineBytes_;
    }
  }
  return i;
}

// Expects the whole held-back buffer from its start on each call, not just the new bytes; seen_
// marks where to resume.
void HeldChunkLine::Feed(std::string_view heldBack) {
  while (seen_ < heldBack.size()) {
    if (lineDone_) {
      seen_ += trailer_.Feed(heldBack.substr(seen_));
      return;
    }
    const char c = heldBack[seen_++];
    // Otherwise the LF closing the chunk's data would pass for the end of the size line.
    if (seen_ <= skip_) continue;
    if (c == '\n') {
      lineDone_ = true;
      continue;
    }
    // A CR counts once something other than the LF that ends the line follows it.
    if (cr_) ++other_;
    cr_ = c == '\r';
    if (cr_) continue;
    // Once other_ is nonzero, hex letters count as extension too: "1;a=b" gives one digit and four
    // others.
    if (other_ == 0 && std::isxdigit(static_cast<unsigned char>(c))) {
      ++digits_;
    } else {
      ++other_;
    }
  }
}

int TransferCodingRefusal(const Fields& header) {
  bool present = false;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : header) {
    if (!boost::beast::iequals(name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto first = item.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;  // an empty list element
      item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
      codings.push_back(item);
    }
  }
  if (!present) return 0;
  const auto chunked = [](std::string_view c) { return boost::beast::iequals(c, "chunked"); };
  // A field that is present but lists nothing is refused here too.
  if (codings.empty() || !chunked(codings.back())) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (chunked(codings[i])) return 400;
  }
  // "gzip, chunked" reaches this with two codings and gives 501.
  return codings.size() > 1 ? 501 : 0;
}

}  // namespace tolvane::emulator::http
