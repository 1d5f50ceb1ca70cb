#pragma once
// The output forms made from the JSON that -o json prints: YAML (yaml-cpp)
// and the results of a --jq expression (libjq), and the ordering of records
// by one of their JSON fields (--sort-by).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/v2/error.hpp"
#include "tolvane/v2/value.hpp"

namespace vexlo {

// The same data as the JSON text json, as block YAML: keys in the same order,
// numbers, true, false and null as JSON writes them, and every text that
// YAML would read as something else (1.0, true, null, a date) quoted.
[[nodiscard]] tolvane::Result<std::string> YAMLFromJSON(std::string_view json);

// A compiled --jq expression.
class JQProgram {
 public:
  // The program, or its compile errors as one text.
  [[nodiscard]] static tolvane::Result<std::shared_ptr<JQProgram>> Compile(const std::string& expression);
  ~JQProgram();
  JQProgram(const JQProgram&) = delete;
  JQProgram& operator=(const JQProgram&) = delete;

  // The results for the input json, one per line: texts as they are, other
  // values as compact JSON. The first error of the expression fails it.
  [[nodiscard]] tolvane::Result<std::string> Run(std::string_view json) const;

 private:
  struct State;
  explicit JQProgram(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A --sort-by field: a dotted path of JSON keys ("key.name").
class SortField {
 public:
  SortField() = default;
  // The path of text in the record whose JSON sample is: a usage error naming
  // the known paths when sample has no such field.
  SortField(const std::string& text, const tolvane::Value& sample);

  [[nodiscard]] bool Empty() const { return path_.empty(); }
  // The field in a record's JSON value; nullptr when absent.
  [[nodiscard]] const tolvane::Value* In(const tolvane::Value& record) const;
  // Whether a's field comes before b's: absent and null first, then false,
  // true, numbers, texts, and arrays and objects by their JSON text.
  [[nodiscard]] static bool Less(const tolvane::Value* a, const tolvane::Value* b);

 private:
  std::vector<std::string> path_;
};

}  // namespace vexlo
