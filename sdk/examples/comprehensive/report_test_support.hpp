#pragma once
// Helpers shared by the report tests: the report as a list of lines, with the
// resource-usage entries (which come in no fixed order) put in a fixed order.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::examples::testing {

// One entry per line; a final line break does not add an empty entry.
inline std::vector<std::string> ReportLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// The entry lines after "✅ Cloudlet resource usage retrieved", sorted.
inline std::vector<std::string> WithSortedUsage(std::vector<std::string> lines) {
  auto it = std::find(lines.begin(), lines.end(), "✅ Cloudlet resource usage retrieved");
  if (it == lines.end()) return lines;
  auto first = it + 1;
  auto last = std::find_if(first, lines.end(), [](const std::string& l) { return l.rfind("   • ", 0) != 0; });
  std::sort(first, last);
  return lines;
}

}  // namespace tolvane::examples::testing
