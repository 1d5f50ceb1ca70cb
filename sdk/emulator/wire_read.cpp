// The emulator's strict JSON reading: the scalar and list readers and the
// parsing of a document, on simdjson.

#include "emulator/wire_read.hpp"

#include <limits>

namespace tolvane::emulator::wire {

namespace {

// Parses JSON text and moves single values into C++ fields, or says why a value was refused.
// parseRoot yields the document's root, and the scalar and list readers check an element's JSON
// type before they store it. They return early on a null, so the target keeps its value, and a
// refusal leaves the target unchanged as well. The refusal texts carry the path that join and
// itemPath build.
const char* typeName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "an array";
    case dom::element_type::OBJECT:
      return "an object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "a number";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::BOOL:
      return "a boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  // Reached only for a value outside the enumerators above.
  return "an unknown value";
}

}  // namespace

Status wrongType(std::string_view path, const char* want, dom::element v) {
  return "field \"" + std::string(path) + "\": expected " + want + ", got " + typeName(v.type());
}

std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

std::string itemPath(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

Status readText(dom::element v, std::string_view path, std::string& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return wrongType(path, "a string", v);
  out.assign(s);
  return {};
}

Status readInt64(dom::element v, std::string_view path, int64_t& out) {
  if (v.is_null()) return {};
  switch (v.type()) {
    case dom::element_type::INT64:
      out = v.get_int64().value_unsafe();
      return {};
    // The parser uses this type for integers too large for int64_t, from 9223372036854775808 up.
    case dom::element_type::UINT64:
      return "field \"" + std::string(path) + "\": integer out of range";
    // The spelling decides, not the value: 1e3 and 80.0 are refused although both are whole.
    case dom::element_type::DOUBLE:
      return "field \"" + std::string(path) + "\": expected an integer, got a number with a fraction or exponent";
    default:
      return wrongType(path, "an integer", v);
  }
}

Status readInt32(dom::element v, std::string_view path, int32_t& out) {
  // Starting from the current value means that a null, which leaves wide alone, writes the same
  // number back.
  int64_t wide = out;
  if (auto st = readInt64(v, path, wide); !st.empty()) return st;
  // 3000000000 fits int64_t but exceeds 2147483647, so without this check the cast would change
  // the number.
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return "field \"" + std::string(path) + "\": integer out of range";
  }
  out = static_cast<int32_t>(wide);
  return {};
}

Status readDouble(dom::element v, std::string_view path, double& out) {
  if (v.is_null()) return {};
  switch (v.type()) {
    case dom::element_type::INT64:
      // Integers beyond 2^53 in size may be rounded to the nearest double.
      out = static_cast<double>(v.get_int64().value_unsafe());
      return {};
    case dom::element_type::UINT64:
      out = static_cast<double>(v.get_uint64().value_unsafe());
      return {};
    case dom::element_type::DOUBLE:
      out = v.get_double().value_unsafe();
      return {};
    default:
      return wrongType(path, "a number", v);
  }
}

Status readBool(dom::element v, std::string_view path, bool& out) {
  if (v.is_null()) return {};
  bool b = false;
  if (v.get_bool().get(b) != simdjson::SUCCESS) return wrongType(path, "a boolean", v);
  out = b;
  return {};
}

// An empty array gives a present but empty list, while a null leaves out as it was. The items are
// gathered aside, so one bad item keeps a partial list from reaching out.
Status readStrings(dom::element v, std::string_view path, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return {};
  dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return wrongType(path, "an array", v);
  std::vector<std::string> items;
  size_t index = 0;
  for (dom::element e : arr) {
    std::string item;
    const std::string p = itemPath(path, index++);
    // readText accepts a null, so without this test the list [null] would be read as one empty
    // text.
    if (!e.is_string()) return wrongType(p, "a string", e);
    if (auto st = readText(e, p, item); !st.empty()) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Status parseRoot(std::string_view json, dom::element& root) {
  // The parser owns the memory that root and its elements point into. The next parse on the same
  // thread invalidates them, so a reader must copy what it keeps and must not start another parse
  // while it walks.
  thread_local dom::parser parser;
  // parse() copies the text into a padded buffer when it lacks the padding.
  if (auto err = parser.parse(json.data(), json.size()).get(root); err != simdjson::SUCCESS) {
    // Empty text, a cut-off document, content after the first document and invalid UTF-8 all end
    // here.
    return std::string("malformed JSON: ") + simdjson::error_message(err);
  }
  return {};
}

// A null body also gets this answer, since readBody tests the type before readObject could take
// the null as an empty object.
Status notAnObjectBody(dom::element root) {
  return std::string("request body must be a JSON object, got ") + typeName(root.type());
}

}  // namespace tolvane::emulator::wire
