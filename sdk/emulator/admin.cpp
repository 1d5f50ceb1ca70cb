// The admin API under /_emulator/ on the controller's port: its routes in one
// table, the one credentials check they share, and their handlers. The
// changes are logged as the controller's calls are; the reads are not, so
// that a page or a container check polling them does not flood the log.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "emulator/impl.hpp"
#include "emulator/seed.hpp"
#include "emulator/wire_app_instance.hpp"
#include "emulator/wire_bodies.hpp"
#include "emulator/wire_json.hpp"
#include "tolvane/v2/duration.hpp"

namespace tolvane::emulator {

namespace {

constexpr std::string_view kAdminPrefix = "/_emulator/";

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string out(value);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A manifest's format by its Content-Type; by its first character otherwise.
ManifestFormat formatOf(const http::RequestHead& head) {
  const std::string type = mediaType(head.Get("Content-Type").value_or(""));
  if (type == "application/json") return ManifestFormat::kJSON;
  if (type == "application/yaml" || type == "application/x-yaml" || type == "text/yaml" || type == "text/x-yaml") {
    return ManifestFormat::kYAML;
  }
  return ManifestFormat::kAuto;
}

http::Reply messageReply(std::string_view message) { return JSONReply(200, wire::MessageBody(message)); }

// A refusal with its problems: {"message": the problems, one a line, "problems": [...]}.
http::Reply problemsReply(const Outcome& o) {
  if (o.Problems.empty()) return ErrorReply(o.Status, o.Message);
  std::string all;
  wire::JsonOut problems;
  problems.BeginArray();
  for (const ManifestProblem& p : o.Problems) {
    const std::string line = p.String();
    all += (all.empty() ? "" : "\n") + line;
    problems.String(line);
  }
  problems.EndArray();
  wire::JsonOut out;
  out.BeginObject().Key("message").String(all).Key("problems").Raw(problems.str()).EndObject();
  return JSONReply(o.Status, out.Take());
}

std::string faultsBody(const FaultSettings& s) {
  wire::JsonOut out;
  out.BeginObject().Key("rate").Double(s.Rate).Key("kinds").BeginArray();
  for (FaultKind k : s.Kinds) out.String(FaultKindName(k));
  out.EndArray();
  out.Key("latency").String(FormatDuration(s.Latency)).Key("stall").String(FormatDuration(s.Stall));
  out.Key("login").Bool(s.Login).EndObject();
  return out.Take();
}

}  // namespace

bool IsAdminPath(std::string_view path) {
  return path.substr(0, kAdminPrefix.size()) == kAdminPrefix || path == kAdminPrefix.substr(0, kAdminPrefix.size() - 1);
}

const std::vector<EmulatorImpl::AdminRoute>& EmulatorImpl::AdminRoutes() {
  static const std::vector<AdminRoute> routes = {
      // method, path, open (no token), logged, handler
      {"GET", "/_emulator/health", true, false, &EmulatorImpl::adminHealth},
      {"GET", "/_emulator/ready", true, false, &EmulatorImpl::adminReady},
      {"GET", "/_emulator/state", false, false, &EmulatorImpl::adminState},
      {"POST", "/_emulator/reset", false, true, &EmulatorImpl::adminReset},
      {"POST", "/_emulator/load", false, true, &EmulatorImpl::adminLoad},
      {"PUT", "/_emulator/faults", false, true, &EmulatorImpl::adminSetFaults},
      {"DELETE", "/_emulator/faults", false, true, &EmulatorImpl::adminClearFaults},
      {"PUT", "/_emulator/instance-state", false, true, &EmulatorImpl::adminInstanceState},
      // The state page (page.cpp).
      {"GET", "/_emulator", true, false, &EmulatorImpl::adminPage},
      {"GET", "/_emulator/", true, false, &EmulatorImpl::adminPage},
      {"GET", "/_emulator/page.js", true, false, &EmulatorImpl::adminPage},
      {"GET", "/_emulator/page.css", true, false, &EmulatorImpl::adminPage},
      {"GET", "/_emulator/icon.svg", true, false, &EmulatorImpl::adminPage},
      {"GET", "/_emulator/requests", false, false, &EmulatorImpl::adminRequests},
  };
  return routes;
}

bool EmulatorImpl::AdminAuthorized(const http::RequestHead& head, const AdminRoute& route) {
  return route.Open || authorized(head);
}

std::optional<http::Reply> EmulatorImpl::OnAdminHead(const http::RequestHead& head) {
  const AdminRoute* route = nullptr;
  std::string allowed;  // the methods of the path
  for (const AdminRoute& r : AdminRoutes()) {
    if (r.Path != head.Path) continue;
    allowed += (allowed.empty() ? "" : ", ") + std::string(r.Method);
    if (r.Method == head.Method) route = &r;
  }
  // A request without Content-Length or chunked coding has no body, which
  // every admin route takes (curl -X POST sends none).
  std::optional<http::Reply> refusal;
  if (allowed.empty()) {
    refusal = ErrorReply(404, "not found");
  } else if (route == nullptr) {
    refusal = ErrorReply(405, "method not allowed; use " + allowed);
    refusal->Header.emplace_back("Allow", allowed);
  } else if (!AdminAuthorized(head, *route)) {
    refusal = ErrorReply(401, "missing, invalid or expired bearer token");
    refusal->Header.emplace_back("WWW-Authenticate", "Bearer");
  } else if (head.ContentLength && *head.ContentLength > opts_.MaxBodyBytes) {
    refusal = ErrorReply(413, "request body too large");
  }
  if (refusal && (route == nullptr || route->Logged)) logWhenDone(*refusal, &head, std::nullopt);
  return refusal;
}

http::Reply EmulatorImpl::OnAdminRequest(const http::Request& request) {
  const auto& routes = AdminRoutes();
  const auto route = std::find_if(routes.begin(), routes.end(), [&](const AdminRoute& r) {
    return r.Method == request.Head.Method && r.Path == request.Head.Path;
  });  // OnAdminHead let only known routes through
  http::Reply reply = (this->*route->Serve)(request);
  if (route->Logged) logWhenDone(reply, &request.Head, std::nullopt, request.Body);
  return reply;
}

http::Reply EmulatorImpl::adminHealth(const http::Request&) { return JSONReply(200, R"({"status":"alive"})"); }

http::Reply EmulatorImpl::adminReady(const http::Request&) {
  switch (phase_.load()) {
    case Phase::Serving:
      return JSONReply(200, R"({"status":"ready"})");
    case Phase::Starting:
      return JSONReply(503, R"({"status":"starting"})");
    case Phase::Stopping:
      break;
  }
  return JSONReply(503, R"({"status":"stopping"})");
}

http::Reply EmulatorImpl::adminState(const http::Request&) { return JSONReply(200, StateManifest(store_.Snapshot())); }

http::Reply EmulatorImpl::adminReset(const http::Request&) {
  if (Outcome o = store_.Reset(); o.Status != 200) return ErrorReply(o.Status, o.Message);
  return messageReply("back to the state the emulator started with");
}

http::Reply EmulatorImpl::adminLoad(const http::Request& request) {
  ManifestReadOptions read;
  read.Format = formatOf(request.Head);
  read.AllowCloudlets = true;
  read.MaxFileBytes = opts_.MaxBodyBytes;
  auto manifest = ParseManifest(request.Body, "body", read);
  if (!manifest) {
    Outcome refused{400, manifest.error().Message(), {}};
    if (const auto* m = As<ManifestError>(manifest.error())) refused.Problems = m->Problems;
    return problemsReply(refused);
  }
  if (Outcome o = Load(*manifest); o.Status != 200) return problemsReply(o);
  const auto n = manifest->Records.size();
  return messageReply(fmt::format("loaded {} record{}", n, n == 1 ? "" : "s"));
}

http::Reply EmulatorImpl::adminSetFaults(const http::Request& request) {
  wire::FaultsRequest in;
  if (auto err = wire::ReadFaultsRequest(request.Body, in); !err.empty()) return ErrorReply(400, err);
  if (!in.Rate) return ErrorReply(400, "field \"rate\" is required");
  // What the body leaves out stays as it is.
  FaultSettings s = CurrentFaults();
  s.Rate = *in.Rate;
  if (in.Kinds) {
    auto kinds = ParseFaultKinds(*in.Kinds);
    if (!kinds) return ErrorReply(400, "field \"kinds\": " + kinds.error().Message());
    if (kinds->empty())
      return ErrorReply(400, "field \"kinds\" names no kind (503, reset, cutoff, stall, latency, all)");
    s.Kinds = std::move(*kinds);
  }
  for (auto [name, text, to] :
       {std::tuple{"latency", &in.Latency, &s.Latency}, std::tuple{"stall", &in.Stall, &s.Stall}}) {
    if (!*text) continue;
    auto d = ParseDuration(**text);
    if (!d) return ErrorReply(400, fmt::format("field \"{}\": {}", name, d.error().Message()));
    *to = *d;
  }
  if (in.Login) s.Login = *in.Login;
  if (auto err = SetFaults(std::move(s), in.Seed)) return ErrorReply(400, err.Message());
  return JSONReply(200, faultsBody(CurrentFaults()));
}

http::Reply EmulatorImpl::adminClearFaults(const http::Request&) {
  FaultSettings s = CurrentFaults();
  s.Rate = 0;
  (void)SetFaults(std::move(s), std::nullopt);
  return JSONReply(200, faultsBody(CurrentFaults()));
}

http::Reply EmulatorImpl::adminInstanceState(const http::Request& request) {
  wire::InstanceStateRequest in;
  if (auto err = wire::ReadInstanceStateRequest(request.Body, in); !err.empty()) return ErrorReply(400, err);
  const auto& k = in.Key;
  if (in.Region.empty()) return ErrorReply(400, "field \"region\" is required");
  if (k.Organization.empty() || k.Name.empty() || k.CloudletKey.Organization.empty() || k.CloudletKey.Name.empty()) {
    return ErrorReply(400, "field \"key\" needs an organization, a name and a cloudlet key");
  }
  if (in.State.empty()) return ErrorReply(400, "field \"state\" is required");
  AppInstance updated;
  if (Outcome o = store_.SetInstanceState(in.Region, k, in.State, &updated); o.Status != 200) {
    return ErrorReply(o.Status, o.Message);
  }
  wire::JsonOut out;
  wire::WriteAppInstance(out, updated);
  return JSONReply(200, out.Take());
}

}  // namespace tolvane::emulator
