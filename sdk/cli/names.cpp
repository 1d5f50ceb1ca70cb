// Key names: percent-encoding their parts and reading them back.

#include "names.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <vector>

#include "tolvane/v2/terminal.hpp"

namespace vexlo {
namespace {

using tolvane::Error;
using tolvane::Errorf;

// The separators, the escape itself, and what xargs would split or unquote.
bool reserved(char c) {
  return c == '%' || c == '/' || c == '@' || c == ' ' || c == '"' || c == '\'' || c == '\\';
}

void encodePart(std::string_view part, std::string& out) {
  while (!part.empty()) {
    const std::size_t len = tolvane::PrintableLength(part);
    if (len > 1 || (len == 1 && !reserved(part.front()))) {
      out.append(part.substr(0, len));
      part.remove_prefix(len);
      continue;
    }
    out += fmt::format("%{:02X}", static_cast<unsigned char>(part.front()));
    part.remove_prefix(1);
  }
}

std::string join(std::initializer_list<std::pair<std::string_view, char>> parts) {
  std::string out;
  for (const auto& [part, separator] : parts) {
    const std::size_t start = out.size();
    encodePart(part, out);
    // A leading - would read as a flag.
    if (start == 0 && !out.empty() && out.front() == '-') out.replace(0, 1, "%2D");
    if (separator != 0) out.push_back(separator);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error decodePart(std::string_view part, const char* what, std::string& out) {
  if (part.empty()) return Errorf("its {} is empty", what);
  out.clear();
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '/' || c == '@') return Errorf("one \"{}\" too many", c);
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= part.size() || hexDigit(part[i + 1]) < 0 || hexDigit(part[i + 2]) < 0) {
      return Errorf("a % in its {} is not followed by two hex digits", what);
    }
    out.push_back(static_cast<char>(hexDigit(part[i + 1]) * 16 + hexDigit(part[i + 2])));
    i += 2;
  }
  return {};
}

// name cut at each field's separator in turn, each part decoded into its field.
Error split(std::string_view name, std::string_view form, std::initializer_list<std::pair<std::string*, char>> fields,
            std::initializer_list<const char*> what) {
  std::string_view rest = name;
  const char* const* label = what.begin();
  Error err;
  for (const auto& [field, separator] : fields) {
    std::string_view part = rest;
    if (separator != 0) {
      const auto at = rest.find(separator);
      if (at == std::string_view::npos) {
        err = Errorf("no \"{}\" before its {}", separator, label[1]);
        break;
      }
      part = rest.substr(0, at);
      rest.remove_prefix(at + 1);
    }
    if ((err = decodePart(part, *label, *field))) break;
    ++label;
  }
  if (err) return Errorf("\"{}\" is no key name of the form {}: {}", name, form, err);
  return {};
}

}  // namespace

std::string KeyName(const tolvane::AppKey& k) { return join({{k.Organization, '/'}, {k.Name, '/'}, {k.Version, 0}}); }

std::string KeyName(const tolvane::AppInstanceKey& k) {
  return join({{k.Organization, '/'},
               {k.Name, '@'},
               {k.CloudletKey.Organization, '/'},
               {k.CloudletKey.Name, 0}});
}

std::string KeyName(const tolvane::CloudletKey& k) { return join({{k.Organization, '/'}, {k.Name, 0}}); }

Error ParseKeyName(std::string_view name, tolvane::AppKey& k) {
  return split(name, "ORG/NAME/VERSION", {{&k.Organization, '/'}, {&k.Name, '/'}, {&k.Version, 0}},
               {"ORG", "NAME", "VERSION"});
}

Error ParseKeyName(std::string_view name, tolvane::AppInstanceKey& k) {
  return split(name, "ORG/NAME@CLOUDLET_ORG/CLOUDLET",
               {{&k.Organization, '/'}, {&k.Name, '@'}, {&k.CloudletKey.Organization, '/'}, {&k.CloudletKey.Name, 0}},
               {"ORG", "NAME", "CLOUDLET_ORG", "CLOUDLET"});
}

Error ParseKeyName(std::string_view name, tolvane::CloudletKey& k) {
  return split(name, "ORG/NAME", {{&k.Organization, '/'}, {&k.Name, 0}}, {"ORG", "NAME"});
}

}  // namespace vexlo
