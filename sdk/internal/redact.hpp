#pragma once
// Redaction of the password in URL text, for logs and error texts.

#include <string>
#include <string_view>

namespace tolvane::internal {

// The URL with the password of its user information replaced by "xxxxx"
// ("https://user:xxxxx@host/path"); URLs without a password come back unchanged.
// Every log line and error text that shows a URL goes through this.
[[nodiscard]] std::string RedactURL(std::string_view url);

}  // namespace tolvane::internal
