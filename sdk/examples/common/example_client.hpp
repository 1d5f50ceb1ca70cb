#pragma once
// The Client of the small example programs, made from the environment as the
// demonstration makes its own: VEXLO_BASE_URL, and either VEXLO_TOKEN or both
// VEXLO_USERNAME and VEXLO_PASSWORD. Credentials never come from the command
// line, where other users of the machine could read them.

#include <tolvane/v2/tolvane.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace example {

// The variable's value, or "" when it is unset.
inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A client with the standard logger when VEXLO_DEBUG is set; null (with a
// line on standard error) when the base URL or the credentials are missing.
inline std::shared_ptr<tolvane::Client> clientFromEnvironment(const char* program) {
  const std::string baseURL = env("VEXLO_BASE_URL");
  const std::string token = env("VEXLO_TOKEN");
  const std::string username = env("VEXLO_USERNAME");
  const std::string password = env("VEXLO_PASSWORD");
  if (baseURL.empty() || (token.empty() && (username.empty() || password.empty()))) {
    fmt::print(stderr, "{}: set VEXLO_BASE_URL and VEXLO_TOKEN (or VEXLO_USERNAME and VEXLO_PASSWORD)\n", program);
    return nullptr;
  }
  std::vector<tolvane::Option> options;
  if (!env("VEXLO_DEBUG").empty()) options.push_back(tolvane::WithLogger(tolvane::DefaultLogger()));
  if (!token.empty()) {
    options.push_back(tolvane::WithAuthProvider(tolvane::NewStaticTokenProvider(token)));
    return tolvane::NewClient(baseURL, std::move(options));
  }
  return tolvane::NewClientWithCredentials(baseURL, username, password, std::move(options));
}

}  // namespace example
