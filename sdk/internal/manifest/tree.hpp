#pragma once
// The parsed form of a manifest file before it is checked against the
// records' field tables: a tree of values that remembers the line and column
// of every value and key, read from JSON (one or several values) or from YAML
// (one or several documents). Nothing here knows the records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::internal::manifest {

// Line and column, both from 1; zero when unknown. JSON columns count bytes.
struct Pos {
  std::size_t Line = 0;
  std::size_t Column = 0;
};

// One value. A JSON value knows its type; a YAML scalar is a kString whose
// Plain flag tells whether it was written without quotes (or with a tag that
// does not make it a text), so that the field table can type it.
struct Node {
  enum class Type : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Key {
    std::string Text;
    Pos Where;
  };

  Type Kind = Type::kNull;
  bool Plain = false;  // JSON: numbers and literals; YAML: scalars without quotes
  Pos Where;
  std::string Text;          // a scalar: a string's text, or a number or literal as written
  std::vector<Key> Keys;     // an object's keys, in the order written, repeats kept
  std::vector<Node> Values;  // an object's values (one per key) or an array's items
  std::string_view Raw;      // JSON: the value's bytes in the parsed text; empty for YAML
};

struct ParseError {
  Pos Where;
  std::string Message;
};

// Deeper nesting is refused, as the record reader refuses it.
inline constexpr int kMaxDepth = 512;

// Appends the consecutive JSON values of text (whitespace between them) to
// out, at most maxNodes values in all (keys not counted), which bounds the
// memory a file's tree takes. At a syntax error or past the bound, returns
// false with err set; the values before it stay in out.
bool ParseJSONValues(std::string_view text, std::size_t maxNodes, std::vector<Node>& out, ParseError& err);

// Appends the YAML documents of text to out (an empty document as a kNull).
// maxNodes bounds the values of all documents together, as for JSON, aliases
// counted each time they are used, so that an alias of an alias cannot blow
// a small file up. Returns false with err set when the text is not YAML or
// exceeds that.
bool ParseYAMLDocuments(std::string_view text, std::size_t maxNodes, std::vector<Node>& out, ParseError& err);

}  // namespace tolvane::internal::manifest
