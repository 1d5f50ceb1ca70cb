// Reading and changing the login cache.

#include "login_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "env.hpp"
#include "tolvane/v2/json.hpp"
#include "tolvane/v2/time.hpp"
#include "tolvane/v2/value.hpp"
#include "trusted_file.hpp"

namespace vexlo {

using tolvane::Error;
using tolvane::Result;
using tolvane::TokenState;
using tolvane::Unexpected;
using tolvane::Value;

namespace {

struct Entry {
  std::string URL;
  std::string Username;
  TokenState State;
};

// Every entry of the file at path (none when there is no file), read under
// the rules for a file that holds secrets.
Result<std::vector<Entry>> load(const std::string& path) {
  auto file = ReadTrusted(path, true);
  if (!file) return Unexpected(file.error());
  std::vector<Entry> out;
  if (!*file) return out;
  const auto bad = [&](const std::string& why) {
    return Unexpected(Refuse(fmt::format("{}: {} (it is only a cache: remove it)", path, why)));
  };
  Value root;
  if (auto err = tolvane::DecodeJSON((*file)->Text, root)) return bad(err.Message());
  const Value* tokens = root.IsObject() ? root.Find("tokens") : nullptr;
  const Value::Array* entries = tokens != nullptr ? tokens->AsArray() : nullptr;
  if (entries == nullptr) return bad("must hold {\"tokens\": [...]}");
  for (const Value& v : *entries) {
    const auto field = [&](const char* key) -> const std::string* {
      const Value* f = v.IsObject() ? v.Find(key) : nullptr;
      return f != nullptr ? f->AsString() : nullptr;
    };
    const std::string *url = field("url"), *user = field("username"), *token = field("token"),
                      *expires = field("expires");
    if (url == nullptr || user == nullptr || token == nullptr || expires == nullptr) {
      return bad("each entry needs the texts url, username, token and expires");
    }
    auto t = tolvane::ParseTime(*expires);
    if (!t) return bad(t.error().Message());
    const auto expiry = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->SysTime());
    out.push_back(Entry{*url, *user, TokenState{*token, expiry}});
  }
  return out;
}

Result<std::string> encode(const std::vector<Entry>& entries) {
  Value::Array tokens;
  for (const Entry& e : entries) {
    const auto expiry = std::chrono::time_point_cast<std::chrono::nanoseconds>(e.State.Expiry);
    Value::Object entry;
    entry["url"] = e.URL;
    entry["username"] = e.Username;
    entry["token"] = e.State.Token;
    entry["expires"] = tolvane::Time::FromSysTime(expiry).Format();
    tokens.emplace_back(std::move(entry));
  }
  Value::Object root;
  root["tokens"] = Value(std::move(tokens));
  auto compact = tolvane::EncodeJSON(Value(std::move(root)));
  if (!compact) return compact;
  auto out = tolvane::IndentJSON(*compact);
  if (out) out->push_back('\n');
  return out;
}

// Under the lock: the entries after edit, written back.
template <typename Edit>
Error update(const std::string& path, Edit edit) {
  auto lock = FileLock::Take(path);
  if (!lock) return lock.error();
  auto entries = load(path);
  if (!entries) return entries.error();
  edit(*entries);
  auto text = encode(*entries);
  if (!text) return text.error();
  return WriteTrusted(path, *text);
}

}  // namespace

std::string LoginCachePath() {
  const std::string xdg = Env("XDG_CACHE_HOME");
  if (!xdg.empty()) return xdg + "/vexlo/tokens.json";
  const std::string home = Env("HOME");
  return home.empty() ? "" : home + "/.cache/vexlo/tokens.json";
}

Result<std::optional<TokenState>> CachedLogin(const std::string& path, const std::string& url,
                                              const std::string& user) {
  if (path.empty()) return std::nullopt;
  auto entries = load(path);
  if (!entries) return Unexpected(entries.error());
  const auto now = std::chrono::system_clock::now();
  for (const Entry& e : *entries) {
    if (e.URL == url && e.Username == user && e.State.Expiry > now && !e.State.Token.empty()) return e.State;
  }
  return std::nullopt;
}

Result<bool> StoreLogin(const std::string& path, const std::string& url, const std::string& user,
                        const std::optional<TokenState>& state) {
  bool was = false;
  if (path.empty()) return was;
  if (!state) {
    // Nothing to drop: no file or directory made for it.
    auto entries = load(path);
    if (!entries) return Unexpected(entries.error());
    if (std::none_of(entries->begin(), entries->end(),
                     [&](const Entry& e) { return e.URL == url && e.Username == user; })) {
      return was;
    }
  }
  const auto now = std::chrono::system_clock::now();
  auto err = update(path, [&](std::vector<Entry>& entries) {
    std::vector<Entry> kept;
    for (Entry& e : entries) {
      if (e.URL == url && e.Username == user) {
        was = true;
      } else if (e.State.Expiry > now) {
        kept.push_back(std::move(e));
      }
    }
    if (state) kept.push_back(Entry{url, user, *state});
    entries = std::move(kept);
  });
  if (err) return Unexpected(err);
  return was;
}

Result<int> DropAllLogins(const std::string& path) {
  int n = 0;
  if (path.empty()) return n;
  auto entries = load(path);
  if (!entries) return Unexpected(entries.error());
  if (entries->empty()) return n;
  auto err = update(path, [&](std::vector<Entry>& entries) {
    n = static_cast<int>(entries.size());
    entries.clear();
  });
  if (err) return Unexpected(err);
  return n;
}

}  // namespace vexlo
