#pragma once
// The emulator's strict JSON reading, on simdjson, which every record's and
// request body's reader is built from. Reading is strict: a body must be one
// JSON object; every known key must hold its JSON type (a null leaves the
// field empty); integers must be integral and in range; unknown keys are
// refused, so a misspelt key in a client shows up at once. Every reader
// returns an empty text on success, else the reason (for a 400 reply).

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::emulator::wire {

namespace dom = simdjson::dom;

// "" when the value was read, else the reason it was refused.
using Status = std::string;

// "field \"PATH\": expected WANT, got ...".
[[nodiscard]] Status wrongType(std::string_view path, const char* want, dom::element v);
// The path of a member: "key", or "app.key" below "app".
[[nodiscard]] std::string join(std::string_view path, std::string_view key);
// The path of a list's item: "kinds[2]".
[[nodiscard]] std::string itemPath(std::string_view path, std::size_t index);

// Scalars; a null leaves the field as it is.
[[nodiscard]] Status readText(dom::element v, std::string_view path, std::string& out);
[[nodiscard]] Status readInt64(dom::element v, std::string_view path, int64_t& out);
[[nodiscard]] Status readInt32(dom::element v, std::string_view path, int32_t& out);
[[nodiscard]] Status readDouble(dom::element v, std::string_view path, double& out);
[[nodiscard]] Status readBool(dom::element v, std::string_view path, bool& out);
// A list of texts; a null leaves it absent.
[[nodiscard]] Status readStrings(dom::element v, std::string_view path, std::optional<std::vector<std::string>>& out);

// Walks the members of an object (a null is an empty object). onField returns
// nullopt for a key it does not know, which refuses the body.
template <typename F>
Status readObject(dom::element v, std::string_view path, F&& onField) {
  if (v.is_null()) return {};
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) {
    return wrongType(path.empty() ? std::string_view("(body)") : path, "an object", v);
  }
  for (auto field : obj) {
    const std::string child = join(path, field.key);
    std::optional<Status> st = onField(field.key, field.value, child);
    if (!st) return "unknown field \"" + child + "\"";
    if (!st->empty()) return *st;
  }
  return {};
}

// Parses the text as one JSON document and hands its root to read. The
// parser is per thread: the server runs requests on a pool and a parser must
// not be shared.
[[nodiscard]] Status parseRoot(std::string_view json, dom::element& root);
template <typename F>
Status readRoot(std::string_view json, F&& read) {
  dom::element root;
  if (auto st = parseRoot(json, root); !st.empty()) return st;
  return read(root);
}

// A request body: one JSON document whose top level is an object, each
// member handed to onField.
[[nodiscard]] Status notAnObjectBody(dom::element root);
template <typename F>
Status readBody(std::string_view body, F&& onField) {
  return readRoot(body, [&](dom::element root) -> Status {
    if (!root.is_object()) return notAnObjectBody(root);
    return readObject(root, "", std::forward<F>(onField));
  });
}

// A request body of a region, which is required, and one record under key.
template <typename F>
Status readRegionRequest(std::string_view body, std::string& region, std::string_view key, F&& readRecord) {
  auto st = readBody(body, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "region") return readText(e, p, region);
    if (k == key) return readRecord(e, p);
    return std::nullopt;
  });
  if (!st.empty()) return st;
  if (region.empty()) return "field \"region\" is required";
  return {};
}

// The reader of a record that holds only its key, read by readKey.
template <typename F>
auto keyOnly(F readKey) {
  return [readKey](dom::element e, const std::string& p) {
    return readObject(e, p, [&](std::string_view k, dom::element e2, const std::string& p2) -> std::optional<Status> {
      if (k == "key") return readKey(e2, p2);
      return std::nullopt;
    });
  };
}

}  // namespace tolvane::emulator::wire
