#pragma once
// A command on the records that its NAME arguments give: each in turn, a
// failure reported with the record's name while the rest still run, and the
// exit code of the first failure. Ctrl-C ends the whole command.

#include <string>
#include <utility>
#include <vector>

#include "names.hpp"
#include "report.hpp"

namespace vexlo {

// Runs act(record) on each record; act returns an Error and tells of its own
// success. named: the records came from NAME arguments, so a failure names its
// record.
template <typename T, typename Act>
int ForEach(const tolvane::Context& ctx, const std::vector<T>& records, bool named, Act act) {
  int rc = kExitOK;
  for (const T& r : records) {
    const tolvane::Error err = act(r);
    if (!err) continue;
    const int code = Failed(ctx, named ? tolvane::Wrap(KeyName(r.Key), err) : err);
    if (code == kExitInterrupted) return code;
    if (rc == kExitOK) rc = code;
  }
  return rc;
}

// Shows each record (show(record) fetches it) and prints what was found: one
// record as it is shown alone, several as a list.
template <typename T, typename Show>
int ShowEach(const tolvane::Context& ctx, const std::vector<T>& records, bool named, const OutputOptions& o,
             Show show) {
  std::vector<T> found;
  const int rc = ForEach(ctx, records, named, [&](const T& r) -> tolvane::Error {
    auto got = show(r);
    if (!got) return got.error();
    found.push_back(std::move(*got));
    return {};
  });
  if (rc == kExitInterrupted || found.empty()) return rc;
  const int printed = Print(Render(found, records.size() > 1, o));
  return rc != kExitOK ? rc : printed;
}

}  // namespace vexlo
