// The routes under /_emulator/: the state page with its script, style and
// icon, which load without a token, and the recent requests it shows, which
// need one.

#include <fmt/format.h>

#include "emulator/impl.hpp"
#include "emulator/page_assets.hpp"
#include "emulator/wire.hpp"

namespace tolvane::emulator {

namespace {

constexpr std::string_view kRoot = "/_emulator";

// Only the emulator's own files run on the page, it sends nothing elsewhere,
// submits no form and cannot be framed.
constexpr const char* kPagePolicy = "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

http::Reply asset(std::string_view body, const char* type) {
  http::Reply r;
  r.Header = {{"Content-Type", type},
              {"Content-Security-Policy", kPagePolicy},
              {"X-Content-Type-Options", "nosniff"},
              {"Referrer-Policy", "no-referrer"},
              {"Cache-Control", "no-store"}};
  r.Body = std::string(body);
  return r;
}

// Data for the page: never cached, never taken for another type.
http::Reply data(std::string body) {
  http::Reply r = JSONReply(200, std::move(body));
  r.Header.emplace_back("Cache-Control", "no-store");
  r.Header.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// The whole state as manifest records: cloudlets, apps, instances.
// TODO(merge): replaced by the admin API's own state route.
std::string stateRecords(Store& store) {
  auto quoted = [](const std::string& text) {
    std::string q;
    wire::AppendQuoted(q, text);
    return q;
  };
  std::vector<std::string> records;
  // The record's JSON with its kind and region put first.
  auto record = [&](const char* kind, const std::string& region, const std::string& json) {
    records.push_back(fmt::format(R"({{"kind":"{}","region":{},{})", kind, quoted(region), json.substr(1)));
  };
  const auto regions = store.Regions();
  for (const auto& region : regions) {
    for (const Cloudlet& c : store.ShowCloudlet(region, {})) {
      wire::JsonOut one;
      wire::WriteCloudlet(one, c);
      std::string json = one.Take();
      json.pop_back();
      wire::JsonOut usage;
      wire::WriteUsage(usage, store.FindCloudlet(region, c.Key)->Usage);
      record("Cloudlet", region, json + ",\"usage\":" + usage.Take() + "}");
    }
  }
  for (const auto& region : regions) {
    for (const App& a : store.ShowApp(region, {})) {
      wire::JsonOut one;
      wire::WriteApp(one, a);
      record("App", region, one.Take());
    }
  }
  for (const auto& region : regions) {
    for (const auto& key : store.InstanceKeys(region)) {
      AppInstance i;
      i.Key = key;
      i.State = store.InstanceState(region, key).value_or("");
      wire::JsonOut one;
      wire::WriteAppInstance(one, i);
      record("AppInstance", region, one.Take());
    }
  }
  std::string out = "[";
  for (const auto& r : records) out += (out.size() > 1 ? "," : "") + r;
  return out + "]";
}

}  // namespace

bool Emulator::Impl::IsAdminPath(std::string_view path) {
  return path.substr(0, kRoot.size()) == kRoot && (path.size() == kRoot.size() || path[kRoot.size()] == '/');
}

const Emulator::Impl::AdminRoute* Emulator::Impl::FindAdminRoute(std::string_view path) {
  static const AdminRoute routes[] = {
      // A page at /_emulator would load its files from /.
      {"/_emulator", "GET", false,
       [](Impl&, const http::Request&) {
         http::Reply r = ErrorReply(308, "the page is at /_emulator/");
         r.Header.emplace_back("Location", "/_emulator/");
         return r;
       }},
      {"/_emulator/", "GET", false,
       [](Impl&, const http::Request&) { return asset(page::index_html, "text/html; charset=utf-8"); }},
      {"/_emulator/page.js", "GET", false,
       [](Impl&, const http::Request&) { return asset(page::page_js, "text/javascript; charset=utf-8"); }},
      {"/_emulator/page.css", "GET", false,
       [](Impl&, const http::Request&) { return asset(page::page_css, "text/css; charset=utf-8"); }},
      {"/_emulator/icon.svg", "GET", false,
       [](Impl&, const http::Request&) { return asset(page::icon_svg, "image/svg+xml"); }},
      {"/_emulator/state", "GET", true, [](Impl& emu, const http::Request&) { return data(stateRecords(emu.store_)); }},
      {"/_emulator/requests", "GET", true,
       [](Impl& emu, const http::Request&) { return data(emu.recorder_.Recent()); }},
  };
  for (const auto& r : routes) {
    if (r.Path == path) return &r;
  }
  return nullptr;
}

std::optional<http::Reply> Emulator::Impl::AdminHead(const http::RequestHead& head) {
  std::optional<http::Reply> refusal;
  const AdminRoute* route = FindAdminRoute(head.Path);
  if (route == nullptr) {
    refusal = ErrorReply(404, "not found");
  } else if (head.Method != route->Method) {
    refusal = ErrorReply(405, fmt::format("method not allowed; use {}", route->Method));
    refusal->Header.emplace_back("Allow", std::string(route->Method));
  } else if (route->Token && !authorized(head)) {
    refusal = ErrorReply(401, "missing, invalid or expired bearer token");
    refusal->Header.emplace_back("WWW-Authenticate", "Bearer");
  }
  if (refusal) logWhenDone(*refusal, &head, std::nullopt);
  return refusal;
}

http::Reply Emulator::Impl::Admin(const http::Request& request) {
  http::Reply reply = FindAdminRoute(request.Head.Path)->Serve(*this, request);  // AdminHead let only routes through
  logWhenDone(reply, &request.Head, std::nullopt, request.Body);
  return reply;
}

}  // namespace tolvane::emulator
