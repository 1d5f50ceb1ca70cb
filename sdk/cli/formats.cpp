// YAML and --jq results from the JSON output, and the --sort-by order.

#include "formats.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <utility>

#include "usage.hpp"
#include "tolvane/v2/json.hpp"

extern "C" {
#include <jq.h>
}

namespace vexlo {

using tolvane::Result;
using tolvane::Value;

namespace {

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a plain scalar s could be read back as something other than the
// text: a number, a date or time, a YAML 1.1 boolean or null. yaml-cpp quotes
// what would not parse at all; these would parse, as the wrong thing.
bool readsAsOther(std::string_view s) {
  if (s.empty()) return true;
  const char c = s.front();
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return true;
  constexpr std::array<std::string_view, 11> kWords = {"true", "false", "yes",  "no", "on", "off",
                                                       "y",    "n",     "null", "~",  "nan"};
  return std::any_of(kWords.begin(), kWords.end(), [s](std::string_view w) { return equalsFold(s, w); });
}

void emitText(YAML::Emitter& out, const std::string& s) {
  bool ascii = true;
  bool del = false;
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x80) ascii = false;
    if (b == 0x7f) del = true;
  }
  // Outside printable ASCII only the double-quoted form escapes what needs it
  // (line breaks, C0 and C1 controls); yaml-cpp escapes DEL only among all
  // that is not ASCII.
  if (del) {
    out << YAML::DoubleQuoted << YAML::EscapeNonAscii << s;
  } else if (!ascii || readsAsOther(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

void emit(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      if (n.size() == 0) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emitText(out, kv.first.Scalar());
        out << YAML::Value;
        emit(out, kv.second);
      }
      out << YAML::EndMap;
      return;
    case YAML::NodeType::Sequence:
      if (n.size() == 0) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : n) emit(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Scalar:
      // A JSON text is a quoted scalar ("!"); a number, true or false a plain
      // one, written as JSON wrote it.
      if (n.Tag() == "!") {
        emitText(out, n.Scalar());
      } else {
        out << n.Scalar();
      }
      return;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      return;
  }
}

}  // namespace

Result<std::string> YAMLFromJSON(std::string_view json) {
  try {
    // JSON is YAML: the loader keeps the keys in their order and each
    // number as its text.
    const YAML::Node root = YAML::Load(std::string(json));
    YAML::Emitter out;
    out.SetNullFormat(YAML::LowerNull);
    emit(out, root);
    if (!out.good()) return tolvane::Unexpected(tolvane::Errorf("yaml: {}", out.GetLastError()));
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return tolvane::Unexpected(tolvane::Errorf("yaml: {}", e.what()));
  }
}

struct JQProgram::State {
  jq_state* JQ = nullptr;
  std::string Errors;
  ~State() { jq_teardown(&JQ); }
};

namespace {

// Collects jq's compile messages instead of letting it print them: each
// without its "jq: error: " and on one line, the closing count left out.
void collectError(void* data, jv message) {
  auto* errors = static_cast<std::string*>(data);
  if (jv_get_kind(message) == JV_KIND_STRING) {
    std::string m(jv_string_value(message), static_cast<std::size_t>(jv_string_length_bytes(jv_copy(message))));
    if (m.rfind("jq: error: ", 0) == 0) m.erase(0, 11);
    std::replace(m.begin(), m.end(), '\n', ' ');
    if (m.rfind("jq: ", 0) != 0) {  // "jq: 1 compile error"
      if (!errors->empty()) errors->append("; ");
      errors->append(m);
    }
  }
  jv_free(message);
}

// A jv text as a std::string, any other value as compact JSON; consumes it.
std::string text(jv v) {
  if (jv_get_kind(v) != JV_KIND_STRING) v = jv_dump_string(v, 0);
  std::string out(jv_string_value(v), static_cast<std::size_t>(jv_string_length_bytes(jv_copy(v))));
  jv_free(v);
  return out;
}

}  // namespace

JQProgram::JQProgram(std::unique_ptr<State> state) : state_(std::move(state)) {}
JQProgram::~JQProgram() = default;

Result<std::shared_ptr<JQProgram>> JQProgram::Compile(const std::string& expression) {
  auto state = std::make_unique<State>();
  state->JQ = jq_init();
  if (state->JQ == nullptr) return tolvane::Unexpected(tolvane::NewError("cannot start jq"));
  jq_set_error_cb(state->JQ, collectError, &state->Errors);
  if (jq_compile(state->JQ, expression.c_str()) == 0) {
    return tolvane::Unexpected(tolvane::NewError(state->Errors.empty() ? "compile error" : state->Errors));
  }
  return std::shared_ptr<JQProgram>(new JQProgram(std::move(state)));
}

Result<std::string> JQProgram::Run(std::string_view json) const {
  jv input = jv_parse_sized(json.data(), static_cast<int>(json.size()));
  if (!jv_is_valid(input)) {
    return tolvane::Unexpected(tolvane::Errorf("--jq: cannot read the JSON: {}", text(jv_invalid_get_msg(input))));
  }
  jq_state* jq = state_->JQ;
  jq_start(jq, input, 0);
  std::string out;
  for (jv result = jq_next(jq);; result = jq_next(jq)) {
    if (!jv_is_valid(result)) {
      if (!jv_invalid_has_msg(jv_copy(result))) {
        jv_free(result);
        break;  // the last result
      }
      return tolvane::Unexpected(tolvane::Errorf("--jq: {}", text(jv_invalid_get_msg(result))));
    }
    // Texts are printed bare, as gh does; everything else as compact JSON.
    out += text(result);
    out.push_back('\n');
  }
  if (jq_halted(jq) != 0) {
    jv code = jq_get_exit_code(jq);
    const bool failed = jv_is_valid(code) && !(jv_get_kind(code) == JV_KIND_NUMBER && jv_number_value(code) == 0);
    jv_free(code);
    jv message = jq_get_error_message(jq);
    std::string why = jv_is_valid(message) ? text(message) : (jv_free(message), std::string());
    if (failed) return tolvane::Unexpected(tolvane::Errorf("--jq: halted: {}", why));
  }
  return out;
}

SortField::SortField(const std::string& text, const Value& sample) {
  std::vector<std::string> path;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    path.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const Value* at = &sample;
  for (const auto& key : path) at = key.empty() ? nullptr : at->Find(key);
  if (at != nullptr) {
    path_ = std::move(path);
    return;
  }
  // Every path of the record, for the message.
  std::vector<std::string> known;
  auto walk = [&known](auto& self, const Value& v, const std::string& prefix) -> void {
    const Value::Object* o = v.AsObject();
    if (o == nullptr) return;
    for (const auto& [k, child] : *o) {
      known.push_back(prefix + k);
      self(self, child, prefix + k + ".");
    }
  };
  walk(walk, sample, "");
  std::string list;
  for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
  Usage(fmt::format("--sort-by: the record has no field \"{}\" (its fields: {})", text, list));
}

const Value* SortField::In(const Value& record) const {
  const Value* at = &record;
  for (const auto& key : path_) {
    if (at == nullptr) return nullptr;
    at = at->Find(key);
  }
  return at;
}

bool SortField::Less(const Value* a, const Value* b) {
  // The kinds in their order: null (or absent), false, true, number, text, array, object.
  auto rank = [](const Value* v) {
    if (v == nullptr || v->IsNull()) return 0;
    if (const bool* b = v->AsBool()) return *b ? 2 : 1;
    if (v->IsNumber()) return 3;
    if (v->IsString()) return 4;
    return v->IsArray() ? 5 : 6;
  };
  const int ra = rank(a);
  const int rb = rank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 3:
      return *a->AsNumber() < *b->AsNumber();
    case 4:
      return *a->AsString() < *b->AsString();
    case 5:
    case 6: {
      auto ta = tolvane::EncodeJSON(*a);
      auto tb = tolvane::EncodeJSON(*b);
      return ta && tb && *ta < *tb;
    }
    default:
      return false;
  }
}

}  // namespace vexlo
