// A hop's request header list.

#include "internal/http/header_lines.hpp"

#include <utility>

#include "internal/ascii.hpp"

namespace tolvane::internal::http {

// One pass copies the request's headers and notes which of libcurl's three defaults it names
// itself; the rest get a removal line.
curl_slist* RequestHeaderList(HeaderLines& lines, const Request& req, bool withCredentials) {
  using namespace std::string_view_literals;
  lines.Clear();
  bool hasContentType = false, hasAccept = false, hasExpect = false;
  for (const auto& [name, value] : req.Header) {
    // Skipped before the flags below, and matched in any letter case.
    if (!withCredentials && (equalFoldASCII(name, "Authorization") || equalFoldASCII(name, "Cookie"))) continue;
    hasContentType = hasContentType || equalFoldASCII(name, "Content-Type");
    hasAccept = hasAccept || equalFoldASCII(name, "Accept");
    hasExpect = hasExpect || equalFoldASCII(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value.
    lines.Add(name, value.empty() ? ";"sv : ": "sv, value);
  }
  // A request with only Accept gets "Content-Type:" and "Expect:" appended.
  for (auto [present, removal] : {std::pair{hasContentType, "Content-Type:"sv}, std::pair{hasAccept, "Accept:"sv},
                                  std::pair{hasExpect, "Expect:"sv}}) {
    if (!present) lines.Add(removal);
  }
  // Taken last: an Add may move the text buffer that the nodes point into.
  return lines.Head();
}

}  // namespace tolvane::internal::http
