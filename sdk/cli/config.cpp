// Reading, checking and atomically writing the contexts file.

#include "config.hpp"

#include "tolvane/v2/json.hpp"
#include "tolvane/v2/value.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vexlo {

using tolvane::Error;
using tolvane::Errorf;
using tolvane::Result;
using tolvane::Unexpected;
using tolvane::Value;

namespace {

// Unset and empty variables both give "", which is why ConfigPath passes over an empty
// XDG_CONFIG_HOME.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "a/b.json" gives "a" and "b.json" gives "."; for "/b.json" the slash is at 0, so one character
  // is kept and the result is "/" rather than "".
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

Error makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Parents come first, since mkdir makes one level only. The recursion climbs until it meets a
  // path that exists, "/" or ".", then creates the levels on the way back.
  if (auto err = makeDirs(dirOf(dir))) return err;
  // Another process may make the directory between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("cannot create {}: {}", dir, std::strerror(errno));
  }
  return {};
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Errorf("cannot read {}: {}", path, std::strerror(errno)));
    // A read may return less than the buffer holds; only 0 means the end of the file.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("{}", std::strerror(errno));
    // write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A member that must be a text when present.
Result<std::string> text(const Value& object, std::string_view key, std::string_view where) {
  const Value* v = object.Find(key);
  // An absent member and a null one both read as "", while a number or an object is an error that
  // names the key.
  if (v == nullptr || v->IsNull()) return std::string();
  if (const std::string* s = v->AsString()) return *s;
  return Unexpected(Errorf("{}: \"{}\" must be a text", where, key));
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
  const std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg + "/vexlo/config.json";
  return env("HOME") + "/.config/vexlo/config.json";
}

Result<Config> LoadConfig(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal first run; other failures to open, such as a denied permission,
    // are reported.
    if (errno == ENOENT) return Config{};
    return Unexpected(Errorf("cannot open {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  // fstat asks the open descriptor, not the path, so the mode belongs to the very file being read
  // even if path is replaced meanwhile. Both outcomes are checked after the close, so no return
  // leaks fd.
  const bool statted = ::fstat(fd, &st) == 0;
  auto content = readAll(fd, path);
  ::close(fd);
  if (!content) return Unexpected(content.error());
  if (!statted) return Unexpected(Errorf("cannot inspect {}", path));

  Value root;
  if (auto err = tolvane::DecodeJSON(*content, root)) return Unexpected(tolvane::Wrap(path, err));
  if (!root.IsObject()) return Unexpected(Errorf("{}: must hold one JSON object", path));
  Config config;
  auto current = text(root, "current-context", path);
  if (!current) return Unexpected(current.error());
  config.CurrentContext = *current;
  bool holdsSecret = false;
  if (const Value* contexts = root.Find("contexts"); contexts != nullptr && !contexts->IsNull()) {
    const Value::Object* entries = contexts->AsObject();
    if (entries == nullptr) return Unexpected(Errorf("{}: \"contexts\" must be an object", path));
    for (const auto& [name, entry] : *entries) {
      const std::string where = path + ": context \"" + name + "\"";
      if (!entry.IsObject()) return Unexpected(Errorf("{} must be an object", where));
      ContextEntry c;
      // Each key is paired with the field it fills. A new field needs an entry here and in
      // toValue, or it is lost on the next save.
      for (auto [key, field] : {std::pair{"url", &c.URL}, std::pair{"region", &c.Region},
                                std::pair{"username", &c.Username}, std::pair{"token", &c.Token}}) {
        auto v = text(entry, key, where);
        if (!v) return Unexpected(v.error());
        *field = std::move(*v);
      }
      // One token in any context is enough, and later entries cannot clear the flag.
      holdsSecret = holdsSecret || !c.Token.empty();
      config.Contexts.emplace(name, std::move(c));
    }
  }
  // This waits until all contexts are read, because the mode matters only if a token was found.
  // With a token, mode 0644 is refused, as 0644 & 0044 is not 0, and 0600 passes; without one,
  // 0644 is accepted.
  if (holdsSecret && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return Unexpected(Errorf("{} holds a token and others can read it (mode {:04o}); make it private with: chmod 600 {}",
                             path, st.st_mode & 07777, path));
  }
  return config;
}

Error SaveConfig(const std::string& path, const Config& config) {
  // Encoding comes before any file is touched, so a failure here leaves the disk as it was.
  auto text = indented(toValue(config, false));
  if (!text) return text.error();
  const std::string dir = dirOf(path);
  if (auto err = makeDirs(dir)) return err;
  // The temporary file shares the directory of path because rename cannot cross file systems.
  // mkstemp overwrites the X's in tmp with the name it chose.
  std::string tmp = path + ".XXXXXX";
  // mkstemp creates the file with mode 0600.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Errorf("cannot write {}: {}", path, std::strerror(errno));
  Error err = writeAll(fd, *text);
  // The data is flushed before the rename, so that after a crash path does not name a file whose
  // contents never reached the disk.
  if (!err && ::fsync(fd) != 0) err = Errorf("{}", std::strerror(errno));
  // The close runs even after a failure, but its own error does not replace an earlier one.
  if (::close(fd) != 0 && !err) err = Errorf("{}", std::strerror(errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Errorf("{}", std::strerror(errno));
  // The rename is the last step, so on any error path still holds its old contents and only the
  // temporary file has to go.
  if (err) {
    ::unlink(tmp.c_str());
    return tolvane::Wrapf(err, "cannot write {}", path);
  }
  return {};
}

Result<std::string> ViewConfig(const Config& config) { return indented(toValue(config, true)); }

}  // namespace vexlo
