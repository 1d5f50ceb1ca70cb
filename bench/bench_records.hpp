#pragma once
// The large ShowAppInstances reply that the decoding figures share: realistic
// instance records of about 500 bytes each as JSON, as one array and as an
// envelope stream.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "internal/http/body.hpp"
#include "internal/json/padded_view.hpp"
#include "internal/json/writer.hpp"
#include "internal/types_json.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane::bench {

inline AppInstance MakeInstance(int i) {
  AppInstance a;
  a.Key.Organization = "kob2-edge";
  a.Key.Name = fmt::format("app-instance-{:06d}", i);
  a.Key.CloudletKey.Organization = "MarveskOP";
  a.Key.CloudletKey.Name = fmt::format("Munich-{:03d}", i % 997);
  a.AppKey.Organization = "kob2-edge";
  a.AppKey.Name = "edge-app-demo";
  a.AppKey.Version = fmt::format("1.{}.{}", i % 17, i % 101);
  a.CloudletLoc.Latitude = 48.1351 + i * 1e-6;
  a.CloudletLoc.Longitude = 11.582 - i * 1e-6;
  a.Flavor.Name = "EU.small";
  a.State = i % 10 == 0 ? "Creating" : "Ready";
  a.IngressURL = fmt::format("https://app-instance-{:06d}.munich.edge.example.net:8443/", i);
  a.UniqueID = fmt::format("kob2-edge.app-instance-{:06d}.{:08x}", i, i * 2654435761U);
  a.CreatedAt = fmt::format("2024-03-{:02d}T10:{:02d}:{:02d}.123456Z", 1 + i % 28, i % 60, (i / 60) % 60);
  a.UpdatedAt = fmt::format("2024-04-{:02d}T11:{:02d}:{:02d}.654321Z", 1 + i % 28, (i / 7) % 60, i % 60);
  return a;
}

inline std::string Encode(const AppInstance& a) {
  auto text = internal::json::Marshal(a);
  if (!text) {
    std::fprintf(stderr, "encode: %s\n", text.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*text);
}

enum class Form { Array, Stream };

// The reply body of n records, with spare capacity for the parser's padding
// as a buffer grown by appends nearly always has.
inline std::string MakeBody(int n, Form form) {
  std::string body;
  body.reserve(static_cast<std::size_t>(n) * (form == Form::Array ? 520 : 560) + internal::json::kPadding);
  if (form == Form::Array) body.push_back('[');
  for (int i = 0; i < n; ++i) {
    const std::string rec = Encode(MakeInstance(i));
    if (form == Form::Array) {
      if (i > 0) body.push_back(',');
      body += rec;
    } else {
      body += R"({"result":{"message":"","code":200},"data":)";
      body += rec;
      body += "}\n";
    }
  }
  if (form == Form::Array) body.push_back(']');
  if (body.capacity() - body.size() < internal::json::kPadding) body.reserve(body.size() + internal::json::kPadding);
  return body;
}

// The reply as the transport hands it over: a buffer grown by appends, which
// nearly always has the few spare bytes the parser needs after the text.
inline internal::http::Response MakeReply(const std::string& body) {
  std::string buffer;
  buffer.reserve(body.size() + internal::json::kPadding);
  buffer = body;
  internal::http::Response resp;
  resp.StatusCode = 200;
  resp.body = std::make_unique<internal::http::StringBody>(std::move(buffer));
  return resp;
}

// "--name=value" from argv, removed from it; fallback when absent.
inline std::string TakeFlag(int& argc, char** argv, std::string_view name, std::string fallback) {
  const std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.rfind(prefix, 0) == 0) {
      std::string value(arg.substr(prefix.size()));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return value;
    }
  }
  return fallback;
}

}  // namespace tolvane::bench
