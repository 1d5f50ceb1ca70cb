#pragma once
// What the report tests share: the demonstration's report, stated once, its
// lines, and the resource-usage entries (which come in no fixed order) put in
// a fixed order.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::examples::testing {

// The demonstration's whole standard output in token mode against a fresh
// emulator, which makes the instance Ready at its first poll and serves the
// seeded cloudlet MarveskOP/Munich (a 150-byte manifest with one two-byte
// character, and four usage entries). The workflow test's controller answers
// the same, so both tests hold the program to this one text.
inline constexpr std::string_view kDemoReport = R"(🔐 Using Bearer token authentication
🚀 Starting comprehensive Vexlo workflow demonstration
Organization: kob2, Region: EU

═══ Phase 1: Application Management ═══

1️⃣  Creating application...
✅ App created: kob2/edge-app-demo v1.0.0

2️⃣  Querying application details...
✅ App details retrieved:
   • Name: kob2/edge-app-demo v1.0.0
   • Deployment: kubernetes
   • Image: https://docker.io/library/nginx:latest
   • Security Rules: 2 configured

3️⃣  Listing applications in organization...
✅ Found 1 applications in organization 'kob2'
   1. edge-app-demo v1.0.0 (kubernetes)

═══ Phase 2: Application Instance Management ═══

4️⃣  Creating application instance...
✅ App instance created: app-instance-1 on cloudlet MarveskOP/Munich

5️⃣  Waiting for application instance to be ready...
   Polling instance state (timeout: 5 minutes)...
   📊 Instance state: Ready
   ✅ Instance reached ready state: Ready
✅ Instance is ready:
   • Name: app-instance-1
   • App: kob2/edge-app-demo v1.0.0
   • Cloudlet: MarveskOP/Munich
   • Flavor: EU.small
   • State: Ready

6️⃣  Listing application instances...
✅ Found 1 application instances in organization 'kob2'
   1. app-instance-1 (state: Ready, cloudlet: Munich)

7️⃣  Refreshing application instance...
✅ Instance refreshed: app-instance-1

═══ Phase 3: Cloudlet Information ═══

8️⃣  Querying cloudlet information...
✅ Found 1 cloudlets matching criteria
   1. MarveskOP/Munich (state: CloudletStateReady)
      Location: lat=48.1351, lng=11.5820

9️⃣  Attempting to retrieve cloudlet manifest...
✅ Cloudlet manifest retrieved (150 bytes)

🔟  Attempting to retrieve cloudlet resource usage...
✅ Cloudlet resource usage retrieved
   • cpu: 4
   • disk: 1e+06
   • gpu: false
   • memory: 16Gi

═══ Phase 4: Cleanup ═══

1️⃣1️⃣ Cleaning up application instance...
✅ App instance deleted: app-instance-1

1️⃣2️⃣ Cleaning up application...
✅ App deleted: kob2/edge-app-demo v1.0.0

1️⃣3️⃣ Verifying cleanup...
✅ Cleanup verified - app no longer exists

✅ Comprehensive Vexlo SDK workflow completed successfully!

📊 Summary:
   • Created and managed applications
   • Deployed and managed application instances
   • Queried cloudlet information
   • Demonstrated complete lifecycle management
)";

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

// The lines of kDemoReport that the workflow prints itself: from its first
// phase's banner to the verdict of its last step; the program prints the rest.
inline std::vector<std::string> WorkflowReportLines() {
  const std::vector<std::string> lines = ReportLines(kDemoReport);
  const auto first = std::find(lines.begin(), lines.end(), "═══ Phase 1: Application Management ═══");
  const auto last = std::find(first, lines.end(), "✅ Cleanup verified - app no longer exists");
  return {first, last == lines.end() ? last : last + 1};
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
