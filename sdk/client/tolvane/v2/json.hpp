#pragma once
// The wire JSON of the records, for programs that store, show or take back
// what the controller exchanges: the compact form the library sends, a
// re-indented form for people, and the decoder with the library's rules.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/error.hpp"
#include "tolvane/v2/types.hpp"
#include "tolvane/v2/value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
inline namespace v2 {

// The compact wire JSON of a record or a list of records, keys in the order
// and with the omissions the controller expects. Fails only for a number that
// JSON cannot hold (NaN, infinity) or a time outside the years 0000 to 9999.
[[nodiscard]] Result<std::string> EncodeJSON(const App& v);
[[nodiscard]] Result<std::string> EncodeJSON(const AppInstance& v);
[[nodiscard]] Result<std::string> EncodeJSON(const Cloudlet& v);
[[nodiscard]] Result<std::string> EncodeJSON(const CloudletManifest& v);
[[nodiscard]] Result<std::string> EncodeJSON(const CloudletResourceUsage& v);
[[nodiscard]] Result<std::string> EncodeJSON(const std::vector<App>& v);
[[nodiscard]] Result<std::string> EncodeJSON(const std::vector<AppInstance>& v);
[[nodiscard]] Result<std::string> EncodeJSON(const std::vector<Cloudlet>& v);
[[nodiscard]] Result<std::string> EncodeJSON(const Value& v);

// Fills out from json, which holds exactly one JSON value, as the library
// reads the controller's replies: keys matched exactly, else ignoring ASCII
// case; unknown keys ignored; strict types. JSON that does not parse gives an
// error that begins with where: "line 3, column 14: json: invalid JSON: ...";
// a value of the wrong type names its field ("... for field \"key.name\"").
// On failure out holds no useful value.
[[nodiscard]] Error DecodeJSON(std::string_view json, App& out);
[[nodiscard]] Error DecodeJSON(std::string_view json, AppInstance& out);
[[nodiscard]] Error DecodeJSON(std::string_view json, Cloudlet& out);
[[nodiscard]] Error DecodeJSON(std::string_view json, Value& out);

// Valid JSON re-indented with two spaces per level and a blank after each
// colon; texts are kept as they stand. Invalid JSON gives an error.
[[nodiscard]] Result<std::string> IndentJSON(std::string_view json);

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
