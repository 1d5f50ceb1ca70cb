// The check of a located tree against a record's shape, and the JSON text of
// a YAML tree typed by it.

#include "internal/manifest/shape.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>

#include "internal/json/writer.hpp"
#include "tolvane/v2/terminal.hpp"

namespace tolvane::internal::manifest {
namespace {

// Folds ASCII letters only, so "Name" equals "NAME", while bytes from 0x80 up must match exactly.
// Differing sizes can be refused at once because folding never changes the length.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Only ASCII capitals change. writeYAML and writeFreeScalar use this to turn YAML's True or FALSE
// into JSON's true or false.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// -?(0|[1-9][0-9]*), then for a number also a fraction and an exponent.
bool isNumber(std::string_view t, bool whole) {
  std::size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one, which is what refuses
  // "-", "1." and "1e+".
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero has to stand alone: for "012" i stops at 1, no later branch takes the "1", and
  // the final comparison fails.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (!whole && i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (!whole && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Text left over means no number. With whole set, "1.5" and "1e3" stop at the "." and the "e"
  // and are refused here, even though 1e3 has a whole value.
  return i == t.size();
}

// Exactly these six spellings count; yes, no, on, off or tRUE stay text. Each of them becomes a
// JSON literal once lowercased.
bool isYAMLBool(std::string_view t) {
  return t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE";
}

// What a value is, in the words of the record reader's errors ("cannot
// decode number into string"); a YAML scalar with its text.
std::string describe(const Node& n, Syntax syntax) {
  switch (n.Kind) {
    case Node::Type::kNull:
      return "null";
    case Node::Type::kBool:
      return "boolean";
    case Node::Type::kNumber:
      return "number";
    case Node::Type::kString:
      if (syntax == Syntax::kJSON) return "string";
      return (n.Plain ? "the scalar " : "the quoted scalar ") + Quote(n.Text);
    case Node::Type::kArray:
      return syntax == Syntax::kJSON ? "array" : "a sequence";
    case Node::Type::kObject:
      return syntax == Syntax::kJSON ? "object" : "a mapping";
  }
  return "value";
}

// An empty path is the root, so top-level keys get no leading dot: "" and "spec" give "spec", then
// "name" gives "spec.name".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Walks a node and its shape side by side. Problems are collected and not thrown, so one pass
// reports several, in the order of the walk. Value dispatches on the shape, Record matches keys to
// fields, Inner goes below a list or map, and Free takes over where the shape sets no type. A null
// set_ means that set fields are not recorded.
class Checker {
 public:
  Checker(Syntax syntax, std::vector<Problem>& problems, std::vector<std::string>* set)
      : syntax_(syntax), problems_(problems), set_(set) {}

  void Value(const Node& n, const Shape& s, const std::string& path) {
    if (n.Kind == Node::Type::kNull) return;  // leaves the field as it is, as the reader does
    switch (s.What) {
      case Shape::Kind::kString:
      case Shape::Kind::kTime:
        // The text of a time is not parsed here. A YAML scalar passes whether plain or quoted, so
        // an unquoted 123 is accepted for a string field, whereas a JSON number is not.
        if (n.Kind != Node::Type::kString) return wrong(n, s, path);
        break;
      case Shape::Kind::kBool:
        if (!scalarOfSyntax(n, Node::Type::kBool, isYAMLBool(n.Text))) return wrong(n, s, path);
        break;
      case Shape::Kind::kInt:
      case Shape::Kind::kUint:
        // Two steps, for two messages: text that is no number at all is a mismatch of types, while
        // 1.5, 1e3 or a number out of range passes here and is reported below with its digits.
        if (!scalarOfSyntax(n, Node::Type::kNumber, isNumber(n.Text, false))) return wrong(n, s, path);
        if (!isNumber(n.Text, true) || !inRange(n.Text, s)) {
          return problem(n.Where, fmt::format("{}cannot decode number {} into {} for field {}", prefix(),
                                              bounded(n.Text), s.Name, Quote(path)));
        }
        break;
      case Shape::Kind::kDouble:
        if (!scalarOfSyntax(n, Node::Type::kNumber, isNumber(n.Text, false))) return wrong(n, s, path);
        break;
      case Shape::Kind::kAny:
        Free(n);
        break;
      case Shape::Kind::kRecord:
        if (n.Kind != Node::Type::kObject) return wrong(n, s, path);
        Record(n, s, path);
        return;  // its fields are set one by one
      case Shape::Kind::kList:
        if (n.Kind != Node::Type::kArray) return wrong(n, s, path);
        for (std::size_t i = 0; i < n.Values.size(); ++i) {
          Inner(n.Values[i], *s.Item, fmt::format("{}[{}]", path, i));
        }
        break;
      case Shape::Kind::kMap:
        if (n.Kind != Node::Type::kObject) return wrong(n, s, path);
        for (std::size_t i = 0; i < n.Keys.size(); ++i) {
          // The result is ignored on purpose of the walk: a repeated map key is reported, and its
          // value is still checked. Map keys compare exactly, unlike the keys of a record.
          repeated(n, i, [&](std::size_t j) { return n.Keys[j].Text == n.Keys[i].Text; });
          Inner(n.Values[i], *s.Item, join(path, n.Keys[i].Text));
        }
        break;
    }
    // Reached by values whose type fits; a mismatch, a null and a record have returned before. A
    // list or map counts as set even when something inside it was reported.
    if (set_ != nullptr) set_->push_back(path);
  }

 private:
  // Value without noting a field as set: inside a list or map, whose whole
  // value is the field.
  void Inner(const Node& n, const Shape& s, const std::string& path) {
    // set_ is cleared for the whole subtree and then put back, so records inside a list add no
    // paths such as "items[0].name"; only "items" is noted, by the outer call.
    auto* set = set_;
    set_ = nullptr;
    Value(n, s, path);
    set_ = set;
  }

  void Record(const Node& n, const Shape& s, const std::string& path) {
    // The field index each key resolved to, -1 for unknown keys. Comparing indexes instead of
    // texts finds "Name" after "name" as a repeat of one field.
    std::vector<int> fieldOf(n.Keys.size(), -1);
    for (std::size_t i = 0; i < n.Keys.size(); ++i) {
      const std::string& key = n.Keys[i].Text;
      const int f = FindField(s, key);
      // The value under an unknown key is not walked, since no shape applies to it. An unknown key
      // given twice is reported twice as unknown, not as a duplicate.
      if (f < 0) {
        std::string hint;
        if (const std::string near = NearestKey(s, key); !near.empty()) hint = "; did you mean " + Quote(near) + "?";
        problem(n.Keys[i].Where, fmt::format("{}unknown key {}{}{}", prefix(), Quote(key),
                                             path.empty() ? "" : " in " + Quote(path), hint));
        continue;
      }
      fieldOf[i] = f;
      // The first occurrence is the one checked and noted as set; the value of a repeat is
      // skipped.
      if (repeated(n, i, [&](std::size_t j) { return fieldOf[j] == f; })) continue;
      Value(n.Values[i], *s.Fields[static_cast<std::size_t>(f)].Of,
            join(path, s.Fields[static_cast<std::size_t>(f)].Key));
    }
  }

  // A value of any kind: only its maps' keys are checked.
  void Free(const Node& n) {
    if (n.Kind == Node::Type::kObject) {
      for (std::size_t i = 0; i < n.Keys.size(); ++i) {
        repeated(n, i, [&](std::size_t j) { return n.Keys[j].Text == n.Keys[i].Text; });
        Free(n.Values[i]);
      }
    } else if (n.Kind == Node::Type::kArray) {
      for (const Node& v : n.Values) Free(v);
    }
  }

  // Whether key i of n repeats an earlier key (same(j) for j < i), reported so.
  template <typename Same>
  bool repeated(const Node& n, std::size_t i, Same same) {
    for (std::size_t j = 0; j < i; ++j) {
      if (!same(j)) continue;
      const Node::Key& first = n.Keys[j];
      // Filled in when the two spellings differ, as they can for record fields matched without
      // regard to case; otherwise the message would seem to name two unrelated keys.
      const std::string also =
          first.Text == n.Keys[i].Text ? std::string() : " (the same field as " + Quote(first.Text) + ")";
      problem(n.Keys[i].Where, fmt::format("{}duplicate key {}{}: first given at line {}, column {}", prefix(),
                                           Quote(n.Keys[i].Text), also, first.Where.Line, first.Where.Column));
      return true;
    }
    return false;
  }

  // A JSON value of type json, or a plain YAML scalar for which yaml holds.
  [[nodiscard]] bool scalarOfSyntax(const Node& n, Node::Type json, bool yaml) const {
    // The parser of JSON has already typed the node, so its kind decides. In YAML the text
    // decides, and quotes make it a string: "true" in quotes is no boolean.
    if (syntax_ == Syntax::kJSON) return n.Kind == json;
    return n.Kind == Node::Type::kString && n.Plain && yaml;
  }

  static bool inRange(std::string_view t, const Shape& s) {
    if (s.What == Shape::Kind::kUint) {
      std::uint64_t v = 0;
      // from_chars takes no minus sign for an unsigned type, so "-1" fails here although isNumber
      // accepts it. A value beyond 64 bits fails through ec.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      return ec == std::errc() && p == t.data() + t.size() && v <= s.Max;
    }
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size() && v >= s.Min && static_cast<std::uint64_t>(v) <= s.Max;
  }

  [[nodiscard]] std::string_view prefix() const { return syntax_ == Syntax::kJSON ? "json: " : "yaml: "; }
  // Keeps a very long number from flooding the message. It is called after the node was accepted
  // as a number.
  static std::string bounded(std::string_view t) {
    return t.size() <= 40 ? std::string(t) : std::string(t.substr(0, 40)) + "...";
  }

  void wrong(const Node& n, const Shape& s, const std::string& path) {
    problem(n.Where, fmt::format("{}cannot decode {} into {} for field {}", prefix(), describe(n, syntax_), s.Name,
                                 Quote(path)));
  }
  void problem(Pos where, std::string message) { problems_.push_back({where, std::move(message)}); }

  Syntax syntax_;
  std::vector<Problem>& problems_;
  std::vector<std::string>* set_;
};

void writeText(std::string& out, std::string_view text) {
  auto s = internal::json::Marshal(std::string(text));
  out += s ? *s : std::string("\"\"");
}

// A YAML scalar of a free value, as YAML's core schema types it (numbers in
// the JSON form only).
void writeFreeScalar(std::string& out, const Node& n) {
  // Quoted scalars skip both tests and stay strings. Plain forms outside JSON's grammar, such as
  // 0x10 or 012, are written as strings too, while numbers are copied digit for digit, without
  // rounding.
  if (n.Plain && isYAMLBool(n.Text)) {
    out += lower(n.Text);
  } else if (n.Plain && isNumber(n.Text, false)) {
    out += n.Text;
  } else {
    writeText(out, n.Text);
  }
}

// Expects a tree that Check accepted: scalars are written by the type the shape asks for, without
// testing them again. A null s means that no type is known, and everything below is written as a
// free value.
void writeYAML(std::string& out, const Node& n, const Shape* s) {
  if (n.Kind == Node::Type::kNull) {
    out += "null";
    return;
  }
  const Shape::Kind k = s != nullptr ? s->What : Shape::Kind::kAny;
  if (n.Kind == Node::Type::kObject) {
    out += '{';
    for (std::size_t i = 0; i < n.Keys.size(); ++i) {
      if (i > 0) out += ',';
      writeText(out, n.Keys[i].Text);
      out += ':';
      const Shape* of = nullptr;
      if (k == Shape::Kind::kRecord) {
        // The same lookup as in the check, so both give a key the same type. The key itself is
        // written as it was spelled, not as the field's Key.
        const int f = FindField(*s, n.Keys[i].Text);
        if (f >= 0) of = s->Fields[static_cast<std::size_t>(f)].Of;
      } else if (k == Shape::Kind::kMap) {
        of = s->Item;
      }
      writeYAML(out, n.Values[i], of);
    }
    out += '}';
    return;
  }
  if (n.Kind == Node::Type::kArray) {
    out += '[';
    for (std::size_t i = 0; i < n.Values.size(); ++i) {
      if (i > 0) out += ',';
      writeYAML(out, n.Values[i], k == Shape::Kind::kList ? s->Item : nullptr);
    }
    out += ']';
    return;
  }
  switch (k) {
    case Shape::Kind::kBool:
      out += lower(n.Text);
      return;
    case Shape::Kind::kInt:
    case Shape::Kind::kUint:
    case Shape::Kind::kDouble:
      // Copied without quotes; it is valid JSON because Check lets only JSON-form numbers through
      // to these shapes.
      out += n.Text;
      return;
    case Shape::Kind::kAny:
      writeFreeScalar(out, n);
      return;
    default:
      // Strings and times are quoted even when plain, so 123 for a string field becomes "123".
      writeText(out, n.Text);
  }
}

}  // namespace

// An exact match wins over a case-insensitive one wherever it stands: with fields "ID" and "id" in
// that order, the key "id" finds the second. Among folded matches the first in field order is
// taken. Returns -1 when there is none.
int FindField(const Shape& record, std::string_view key) {
  for (std::size_t i = 0; i < record.Fields.size(); ++i) {
    if (record.Fields[i].Key == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < record.Fields.size(); ++i) {
    if (equalFold(record.Fields[i].Key, key)) return static_cast<int>(i);
  }
  return -1;
}

std::string NearestKey(const Shape& record, std::string_view key) {
  std::vector<std::string_view> keys;
  for (const Shape::Field& f : record.Fields) keys.push_back(f.Key);
  return NearestWord(key, keys, true);
}

// Appends to problems and setFields without clearing them. The root has the empty path, and
// setFields may be null.
void Check(const Node& n, const Shape& shape, Syntax syntax, std::vector<Problem>& problems,
           std::vector<std::string>* setFields) {
  Checker(syntax, problems, setFields).Value(n, shape, "");
}

std::string ToJSON(const Node& n, const Shape& shape, Syntax syntax) {
  // JSON input is returned as its source text, so the shape plays no part and nothing is
  // reformatted.
  if (syntax == Syntax::kJSON) return std::string(n.Raw);
  std::string out;
  writeYAML(out, n, &shape);
  return out;
}

std::string Quote(std::string_view text) {
  std::string quoted;
  for (char c : text) {
    // Done before EscapeControls, so that a backslash which that call might add is not doubled
    // here.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return '"' + EscapeControls(quoted) + '"';
}

}  // namespace tolvane::internal::manifest
