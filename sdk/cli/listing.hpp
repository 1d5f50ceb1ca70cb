#pragma once
// The list commands' output: the --state filter, the --sort-by order, the
// note on an empty list, and --watch, which lists again every --interval.

#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

#include "command.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/types.hpp"

namespace vexlo {

// --sort-by, --watch and --interval on a list command, --state too when state.
void AddListFlags(CLI::App* cmd, ListFlags& f, bool state);

template <typename T>
using Fetch = std::function<tolvane::Result<std::vector<T>>()>;

// Lists what fetch gets, once or (--watch) until Ctrl-C; the exit code. The
// flags are checked before fetch is first called.
[[nodiscard]] int List(const tolvane::Context& ctx, const ListFlags& f, const OutputOptions& o,
                       const Fetch<tolvane::App>& fetch);
[[nodiscard]] int List(const tolvane::Context& ctx, const ListFlags& f, const OutputOptions& o,
                       const Fetch<tolvane::AppInstance>& fetch);
[[nodiscard]] int List(const tolvane::Context& ctx, const ListFlags& f, const OutputOptions& o,
                       const Fetch<tolvane::Cloudlet>& fetch);

}  // namespace vexlo
