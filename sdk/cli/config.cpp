// Reading, checking and changing the contexts file.

#include "config.hpp"

#include <fmt/format.h>

#include <string_view>

#include "env.hpp"
#include "tolvane/v2/json.hpp"
#include "tolvane/v2/value.hpp"
#include "trusted_file.hpp"

namespace vexlo {

using tolvane::Error;
using tolvane::Result;
using tolvane::Unexpected;
using tolvane::Value;

namespace {

// A member that must be a text when present.
Result<std::string> text(const Value& object, std::string_view key, std::string_view where) {
  const Value* v = object.Find(key);
  if (v == nullptr || v->IsNull()) return std::string();
  if (const std::string* s = v->AsString()) return *s;
  return Unexpected(Refuse(fmt::format("{}: \"{}\" must be a text", where, key)));
}

Value toValue(const Config& config, bool maskTokens) {
  Value::Object contexts;
  for (const auto& [name, c] : config.Contexts) {
    Value::Object entry;
    // Empty fields are left out, and text() reads a missing member as "", so saving and loading
    // give the same entry.
    if (!c.URL.empty()) entry["url"] = c.URL;
    if (!c.Region.empty()) entry["region"] = c.Region;
    if (!c.Username.empty()) entry["username"] = c.Username;
    // The mask replaces only a token that is set, so the view still tells a context with a token
    // from one without.
    if (!c.Token.empty()) entry["token"] = maskTokens ? std::string("xxxxx") : c.Token;
    contexts[name] = Value(std::move(entry));
  }
  Value::Object root;
  if (!config.CurrentContext.empty()) root["current-context"] = config.CurrentContext;
  root["contexts"] = Value(std::move(contexts));
  return Value(std::move(root));
}

Result<std::string> indented(const Value& v) {
  auto compact = tolvane::EncodeJSON(v);
  if (!compact) return compact;
  auto out = tolvane::IndentJSON(*compact);
  if (out) out->push_back('\n');
  return out;
}

}  // namespace

std::string ConfigPath() {
  const std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg + "/vexlo/config.json";
  return Env("HOME") + "/.config/vexlo/config.json";
}

Result<Config> LoadConfig(const std::string& path) {
  auto file = ReadTrusted(path, false);
  if (!file) return Unexpected(file.error());
  if (!*file) return Config{};

  Value root;
  if (auto err = tolvane::DecodeJSON((*file)->Text, root))
    return Unexpected(Refuse(tolvane::Wrap(path, err).Message()));
  if (!root.IsObject()) return Unexpected(Refuse(path + ": must hold one JSON object"));
  Config config;
  auto current = text(root, "current-context", path);
  if (!current) return Unexpected(current.error());
  config.CurrentContext = *current;
  bool holdsSecret = false;
  if (const Value* contexts = root.Find("contexts"); contexts != nullptr && !contexts->IsNull()) {
    const Value::Object* entries = contexts->AsObject();
    if (entries == nullptr) return Unexpected(Refuse(path + ": \"contexts\" must be an object"));
    for (const auto& [name, entry] : *entries) {
      const std::string where = path + ": context \"" + name + "\"";
      if (!entry.IsObject()) return Unexpected(Refuse(where + " must be an object"));
      ContextEntry c;
      for (auto [key, field] : {std::pair{"url", &c.URL}, std::pair{"region", &c.Region},
                                std::pair{"username", &c.Username}, std::pair{"token", &c.Token}}) {
        auto v = text(entry, key, where);
        if (!v) return Unexpected(v.error());
        *field = std::move(*v);
      }
      holdsSecret = holdsSecret || !c.Token.empty();
      config.Contexts.emplace(name, std::move(c));
    }
  }
  if (holdsSecret) {
    if (auto err = CheckPrivate(path, (*file)->Mode)) return Unexpected(err);
  }
  return config;
}

Error UpdateConfig(const std::string& path, const std::function<Error(Config&)>& change) {
  auto lock = FileLock::Take(path);
  if (!lock) return lock.error();
  auto config = LoadConfig(path);
  if (!config) return config.error();
  if (auto err = change(*config)) return err;
  auto text = indented(toValue(*config, false));
  if (!text) return text.error();
  return WriteTrusted(path, *text);
}

std::string ChosenContext(const std::string& flag, const Config& config) {
  if (!flag.empty()) return flag;
  const std::string fromEnv = Env("VEXLO_CONTEXT");
  return !fromEnv.empty() ? fromEnv : config.CurrentContext;
}

Result<std::string> ViewConfig(const Config& config) { return indented(toValue(config, true)); }

}  // namespace vexlo
