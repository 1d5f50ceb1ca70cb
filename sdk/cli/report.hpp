#pragma once
// What vexlo tells its user: data on standard output in one write, errors and
// confirmations on standard error, and the exit code of a failed call.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exit_codes.hpp"
#include "output.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"

namespace vexlo {

// "vexlo: text" on standard error, in one write so lines of concurrent
// writers never interleave. text is escaped (tolvane::EscapeControls): it
// may hold a controller's message, and shows as one line.
void PrintErr(std::string_view text);

// A confirmation line on standard error, escaped as PrintErr's.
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

// The output of create: nothing with the tables, the key with -o name, else
// the record as the controller holds it after the create, which show() fetches.
template <typename T, typename Show>
int PrintCreated(const tolvane::Context& ctx, const OutputOptions& o, const T& sent, Show show) {
  if (o.Form == Format::kTable || o.Form == Format::kWide) return kExitOK;
  if (o.Form == Format::kName) return Print(Render(std::vector<T>{sent}, false, o));
  return PrintOne(ctx, show(), o);
}

}  // namespace vexlo
