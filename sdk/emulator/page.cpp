// The state page under /_emulator/: its HTML, script, style and icon, which
// load without a token, and the recent requests it shows, which need one.

#include "emulator/impl.hpp"
#include "emulator/page_assets.hpp"

namespace tolvane::emulator {

namespace {

// Only the emulator's own files run on the page, it sends nothing elsewhere,
// submits no form and cannot be framed.
constexpr const char* kPagePolicy = "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Asset {
  std::string_view Path;
  std::string_view Body;
  const char* Type;
};

const Asset kAssets[] = {
    {"/_emulator/", page::index_html, "text/html; charset=utf-8"},
    {"/_emulator/page.js", page::page_js, "text/javascript; charset=utf-8"},
    {"/_emulator/page.css", page::page_css, "text/css; charset=utf-8"},
    {"/_emulator/icon.svg", page::icon_svg, "image/svg+xml"},
};

}  // namespace

http::Reply EmulatorImpl::adminPage(const http::Request& request) {
  for (const Asset& a : kAssets) {
    if (a.Path != request.Head.Path) continue;
    http::Reply r;
    r.Header = {{"Content-Type", a.Type},
                {"Content-Security-Policy", kPagePolicy},
                {"X-Content-Type-Options", "nosniff"},
                {"Referrer-Policy", "no-referrer"},
                {"Cache-Control", "no-store"}};
    r.Body = std::string(a.Body);
    return r;
  }
  // /_emulator: a page there would load its files from /.
  http::Reply r = ErrorReply(308, "the page is at /_emulator/");
  r.Header.emplace_back("Location", "/_emulator/");
  return r;
}

http::Reply EmulatorImpl::adminRequests(const http::Request&) {
  http::Reply r = JSONReply(200, recorder_.Recent());
  r.Header.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace tolvane::emulator
