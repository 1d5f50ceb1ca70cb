#pragma once
// The emulator's JSON writer, which every record's and reply's wire form is
// written with: compact output, the API's escaping and number forms.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::emulator::wire {

// Appends compact JSON to a string. Commas are placed automatically; keys and
// values must alternate inside objects.
class JsonOut {
 public:
  JsonOut& BeginObject();
  JsonOut& EndObject();
  JsonOut& BeginArray();
  JsonOut& EndArray();
  JsonOut& Key(std::string_view key);
  JsonOut& String(std::string_view text);
  JsonOut& Int(int64_t value);
  JsonOut& Double(double value);
  JsonOut& Bool(bool value);
  JsonOut& Null();
  // Inserts already encoded JSON as one value.
  JsonOut& Raw(std::string_view json);

  [[nodiscard]] const std::string& str() const { return out_; }
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

// Escapes text as a JSON string, quotes included: quotation mark and
// backslash, control characters, "<", ">", "&", U+2028, U+2029, and every
// byte that is not part of valid UTF-8 (as \ufffd).
void AppendQuoted(std::string& out, std::string_view text);
// The shortest decimal form that reads back to the same double, without an
// exponent from 1e-6 up to 1e21 and with one ("1e+21", "1e-7") outside.
void AppendDouble(std::string& out, double value);

// {"message":"..."}: the body of every error reply.
[[nodiscard]] std::string MessageBody(std::string_view message);

}  // namespace tolvane::emulator::wire
