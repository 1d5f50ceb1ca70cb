#pragma once
// What vexlo tells its user: data on standard output in one write, errors and
// confirmations on standard error, and the exit code of a failed call.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "vexlo.hpp"

namespace vexlo {

// "vexlo: text" on standard error, in one write so lines of concurrent
// writers never interleave.
void PrintErr(std::string_view text);

// A confirmation line on standard error.
void Note(const std::string& text);

// The exit code of a failed call, its error on standard error.
[[nodiscard]] int Failed(const tolvane::Context& ctx, const tolvane::Error& err);

// Writes text to standard output; the exit code.
[[nodiscard]] int Print(const tolvane::Result<std::string>& text);

// A shown record in the chosen form, or the call's failure.
template <typename T>
int PrintOne(const tolvane::Context& ctx, tolvane::Result<T> got, const OutputOptions& o) {
  if (!got) return Failed(ctx, got.error());
  return Print(Render(std::vector<T>{std::move(*got)}, false, o));
}

// A list in the chosen form, or the call's failure.
template <typename T>
int PrintList(const tolvane::Context& ctx, tolvane::Result<std::vector<T>> got, const OutputOptions& o) {
  if (!got) return Failed(ctx, got.error());
  return Print(Render(*got, true, o));
}

// The output of create: the key with -o name, the record as sent with -o json, else nothing.
template <typename T>
int PrintCreated(const OutputOptions& o, const T& record) {
  if (o.Form != Format::kName && o.Form != Format::kJSON) return kExitOK;
  return Print(Render(std::vector<T>{record}, false, o));
}

}  // namespace vexlo
