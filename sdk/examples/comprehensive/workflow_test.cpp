// The workflow in-process against a loopback server that answers like a
// controller, on a fake clock so that the 10-second polling takes no time: its
// report line by line, the bodies it sends, how it ends on a failing step, and
// the readiness poller's reading of states.

#include "console.hpp"
#include "report_test_support.hpp"
#include "workflow.hpp"

#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/testing/fake_clock.hpp"
#include "tolvane/v2/testing/mock_client.hpp"
#include "tolvane/v2/tolvane.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane::examples {
namespace {

using namespace std::chrono_literals;
using namespace tolvane::testing::matchers;
using tolvane::testing::Answer;
using tolvane::testing::FakeClock;
using tolvane::testing::RecordedRequest;
using tolvane::testing::Reply;
using tolvane::testing::ScriptedServer;
using testing::ReportLines;
using testing::WithSortedUsage;
using testing::WorkflowReportLines;

// Builds the request path of one controller operation. Operations() passes an empty operation to
// get the bare prefix and cuts that many characters off each recorded path, so both uses have to
// stay in step when the prefix changes.
std::string path(std::string_view operation) { return "/api/v1/auth/ctrl/" + std::string(operation); }

// Sends the console report into a temporary file for the life of the object.
class ConsoleCapture {
 public:
  // file_ is declared before previous_, so the temporary file is open by the time SetConsoleOutput
  // receives it. Swapping the two members would hand over an uninitialised pointer. The stream
  // that call returns is kept, to be put back at the end.
  ConsoleCapture() : file_(std::tmpfile()), previous_(SetConsoleOutput(file_)) {}
  ~ConsoleCapture() {
    // The earlier stream goes back first, so the console does not point at a closed file between
    // the two statements.
    SetConsoleOutput(previous_);
    std::fclose(file_);
  }
  // A copy would restore the stream and close the same file a second time, hence neither copying
  // nor assignment.
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Returns all that has been printed so far, and can be called while the capture is still in use.
  [[nodiscard]] std::string Text() const {
    // pread works on the descriptor and does not see what stdio still holds in its buffer, so the
    // buffer is flushed first. The position from ftell is then the number of bytes written, which
    // sizes the string.
    std::fflush(file_);
    std::string out(static_cast<std::size_t>(std::ftell(file_)), '\0');
    // Reading at an explicit offset of 0 leaves the file position where it is, so later console
    // output is still appended rather than written over the start.
    const ssize_t n = pread(fileno(file_), out.data(), out.size(), 0);
    // A short read trims the string to the bytes received, and a failed one (-1) gives an empty
    // text instead of a run of null characters.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  std::FILE* file_;
  std::FILE* previous_;
};

// ---- the controller's answers for one successful run

const std::string kApp =
    R"({"key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},"deployment":"kubernetes",)"
    R"("image_type":"ImageTypeDocker","image_path":"https://docker.io/library/nginx:latest","allow_serverless":true,)"
    R"("defaultFlavor":{"name":"EU.small"},"required_outbound_connections":[)"
    R"({"port_range_max":80,"port_range_min":80,"protocol":"tcp","remote_cidr":"0.0.0.0/0"},)"
    R"({"port_range_max":443,"port_range_min":443,"protocol":"tcp","remote_cidr":"0.0.0.0/0"}]})";
// Second record for step 3's list. It differs from kApp in name, version and deployment, so a list
// line built from the wrong record shows up: this one has to read "billing v2.1 (docker)".
const std::string kOtherApp =
    R"({"key":{"organization":"kob2","name":"billing","version":"2.1"},"deployment":"docker"})";

// The state is pasted into the JSON text without escaping, so it must not contain a quote or a
// backslash. Blanks and the empty string are fine, and the poller's tests use both.
std::string instance(std::string_view state) {
  return R"({"key":{"organization":"kob2","name":"app-instance-1","cloudlet_key":{"organization":"MarveskOP",)"
         R"("name":"Munich"}},"app_key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},)"
         R"("cloudlet_loc":{"latitude":48.1351,"longitude":11.582},"flavor":{"name":"EU.small"},"state":")" +
         std::string(state) + R"("})";
}
// The record as a plain JSON array of one. kInstanceList wraps the same record in a "data"
// envelope, so between them the tests cover both answer forms.
Answer instanceReply(std::string_view state) { return Reply(200, "[" + instance(state) + "]"); }

// Step 6 gets an envelope stream, the other show calls arrays: both forms.
const std::string kInstanceList = R"({"data":)" + instance("Ready") + "}\n";
// Two of each, for the lists' lines.
const std::string kTwoInstances =
    kInstanceList +
    R"({"data":{"key":{"organization":"kob2","name":"app-instance-2","cloudlet_key":{"organization":"MarveskOP",)"
    R"("name":"Lisbon"}},"state":"Creating"}})" "\n";

// The emulator's seeded cloudlet MarveskOP/Munich, as it serves it.
const std::string kCloudlets =
    R"({"data":{"key":{"organization":"MarveskOP","name":"Munich"},"location":{"latitude":48.1351,)"
    R"("longitude":11.582},"state":"CloudletStateReady"}})" "\n";
// In these raw strings \n is a JSON escape of two characters that decodes to one line break. The
// 150 bytes count the decoded manifest value: 149 characters, of which the ü takes two bytes in
// UTF-8. Changing the text means changing the byte count in kDemoReport as well.
const std::string kManifest =  // 150 bytes
    R"({"manifest":"apiVersion: v1\nkind: CloudletManifest\nmetadata:\n  name: munich-edge-01\n)"
    R"(  operator: MarveskOP\n  city: München\nspec:\n  platform: kubernetes\n  nodes: 3\n",)"
    R"("last_modified":"2024-05-01T10:00:00Z"})";
// The four values cover a number, a string, a boolean and a large number. The last, 1000000,
// appears in the report as 1e+06, so kDemoReport also fixes how numbers are formatted.
const std::string kUsage =
    R"({"cloudlet_key":{"organization":"MarveskOP","name":"Munich"},"region":"EU",)"
    R"("usage":{"cpu":4,"memory":"16Gi","gpu":false,"disk":1000000}})";

// The requests of that run, in order.
const std::vector<std::string> kFullRun = {
    "CreateApp",      "ShowApp",      "ShowApp",      "CreateAppInst",       "ShowAppInst",
    "ShowAppInst",    "RefreshAppInst", "ShowCloudlet", "GetCloudletManifest", "GetCloudletResourceUsage",
    "DeleteAppInst",  "DeleteApp",    "ShowApp",
};

// Copies the first n elements. n is capped at the size, so asking for more than there is gives the
// whole vector rather than an iterator past its end.
std::vector<std::string> prefix(const std::vector<std::string>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

// The lines from the one equal to `from` up to, not including, the next one equal to `to`.
std::vector<std::string> segment(const std::vector<std::string>& lines, std::string_view from, std::string_view to) {
  // If no line equals `from`, both searches end at the end of the vector and the result is empty.
  // If only `to` is absent, the segment runs to the last line. The second search starts at the
  // first hit, so an earlier line equal to `to` does not matter.
  auto first = std::find(lines.begin(), lines.end(), from);
  auto last = std::find(first, lines.end(), to);
  return {first, last};
}

// The lines from the one equal to `first` to the end.
std::vector<std::string> from(const std::vector<std::string>& lines, std::string_view first) {
  // Gives an empty vector when no line matches, because the search then returns the end iterator.
  return {std::find(lines.begin(), lines.end(), first), lines.end()};
}

// What the workflow prints of the demonstration's report.
const std::vector<std::string> kFullLines = WorkflowReportLines();

// A controller on a loopback server that answers one successful run as the
// emulator does, a client for it and the console capture, all on a fake clock.
// Tests change single answers before running.
class Controller {
 public:
  // The client needs the server's address, which is there because server_ is declared, and so
  // constructed, before client_. The body then scripts an answer for each operation of kFullRun,
  // so a test overrides just the ones it is about.
  Controller() : client_(NewClient(server_.BaseURL(), WithAuthProvider(NewStaticTokenProvider("test-token")))) {
    server_.Script(path("CreateApp"), {Reply(200, "{}")});
    // Step 2, step 3, and the verification of step 13.
    server_.Script(path("ShowApp"), {Reply(200, "[" + kApp + "]"), Reply(200, "[" + kApp + "]"), Reply(200, "[]")});
    // Creating and refreshing an instance are answered with a progress message in an envelope
    // line, whereas the other changing calls get an empty object.
    server_.Script(path("CreateAppInst"), {Reply(200, "{\"data\":{\"message\":\"Creating\"}}\n")});
    // Ready at the first poll, then the list of step 6.
    ScriptPolls({instanceReply("Ready"), Reply(200, kInstanceList)});
    server_.Script(path("RefreshAppInst"), {Reply(200, "{\"data\":{\"message\":\"Refreshing\"}}\n")});
    server_.Script(path("ShowCloudlet"), {Reply(200, kCloudlets)});
    server_.Script(path("GetCloudletManifest"), {Reply(200, kManifest)});
    server_.Script(path("GetCloudletResourceUsage"), {Reply(200, kUsage)});
    server_.Script(path("DeleteAppInst"), {Reply(200, "{}")});
    server_.Script(path("DeleteApp"), {Reply(200, "{}")});
  }

  // Takes the bare operation name, such as "ShowApp", and adds the path prefix. Call it before
  // Run() or Wait(), as those send the requests. For ShowAppInst use ScriptPolls(), which also
  // records the arrival times.
  void Script(std::string_view operation, std::vector<Answer> answers) {
    server_.Script(path(operation), std::move(answers));
  }

  // Answers ShowAppInst with `answers` in order (the last repeats), noting the
  // fake time at which each request arrives.
  void ScriptPolls(std::vector<Answer> answers) {
    // The counter is held through a shared pointer so that copies of the handler advance the same
    // one, and so that the lambda can change it without being mutable.
    auto next = std::make_shared<std::size_t>(0);
    server_.Handle("POST", path("ShowAppInst"), [this, answers, next](const RecordedRequest&) {
      // One lock covers both the recorded time and the counter, so the n-th time belongs to the
      // n-th answer even if requests overlap. PollTimes() takes the same mutex.
      std::lock_guard lock(mu_);
      pollTimes_.push_back(clock_->Now());
      // With two answers the requests get indexes 0, 1, 1 and so on, because min caps the counter
      // at the last one. `answers` must not be empty: size() - 1 would wrap around and the index
      // would run out of bounds.
      return answers[std::min((*next)++, answers.size() - 1)];
    });
  }

  // Runs the whole workflow with the demonstration's configuration. The start time is taken just
  // before, since PollTimes() subtracts it.
  Error Run() {
    start_ = clock_->Now();
    return runComprehensiveWorkflow(ctx_, *client_, DemoWorkflowConfig());
  }

  // Calls the poller on its own, without the steps around it, so the captured report holds the
  // poller's lines alone and the error comes back without the workflow's "failed to wait for
  // instance ready" prefix.
  Result<AppInstance> Wait() {
    start_ = clock_->Now();
    // The same key the demonstration uses. The scripted answers do not depend on it, as the
    // handler ignores the request it is given.
    const AppInstanceKey key{.Organization = "kob2", .Name = "app-instance-1",
                             .CloudletKey = {.Organization = "MarveskOP", .Name = "Munich"}};
    return waitForInstanceReady(ctx_, *client_, key, AppKey{}, "EU", kReadyTimeout);
  }

  [[nodiscard]] std::vector<std::string> Lines() const { return ReportLines(console_.Text()); }
  // The requests to one operation's path, so an index into the result counts calls of that
  // operation: for ShowApp, 0 is step 2, 1 is step 3 and 2 is step 13.
  [[nodiscard]] std::vector<RecordedRequest> Requests(std::string_view operation) const {
    return server_.Requests(path(operation));
  }

  // The operations requested, in order.
  [[nodiscard]] std::vector<std::string> Operations() const {
    std::vector<std::string> out;
    // Cuts the common prefix by length, so "/api/v1/auth/ctrl/ShowApp" becomes "ShowApp". The
    // prefix itself is not compared: a request to some other path leaves an odd name here, which
    // then fails the comparison with kFullRun.
    for (const auto& r : server_.Requests()) out.push_back(r.Path.substr(path("").size()));
    return out;
  }

  // When each ShowAppInst request came, measured from the start of Run or Wait.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> PollTimes() const {
    // The times are written by the server's handler, so reading them takes the lock too. That is
    // why mu_ is mutable: this method is const.
    std::lock_guard lock(mu_);
    std::vector<std::chrono::nanoseconds> out;
    for (auto t : pollTimes_) out.push_back(t - start_);
    return out;
  }

 private:
  // Declared first because ctx_ is built from it. The waits of a run go through that context, so
  // the 10-second periods pass in fake time and the arrival times come out exact.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Context ctx_ = Background(clock_);
  ConsoleCapture console_;
  mutable std::mutex mu_;
  std::vector<Clock::TimePoint> pollTimes_;
  Clock::TimePoint start_;
  // Last, so that it stops before the members its handlers use go away.
  ScriptedServer server_;
  // Declared after server_, whose address it is created with, and therefore destroyed before the
  // server stops.
  std::shared_ptr<Client> client_;
};

TEST(WorkflowTest, SuccessfulRunReportsEveryStep) {
  Controller c;
  EXPECT_THAT(c.Run(), IsOk());
  // The usage entries can be printed in any order, so both sides are sorted in that one block. The
  // other lines have to match in place.
  EXPECT_THAT(WithSortedUsage(c.Lines()), ElementsAreArray(WithSortedUsage(kFullLines)));
  EXPECT_THAT(c.Operations(), ElementsAreArray(kFullRun));
  // The poll one period after the start; the list of step 6 follows it at once.
  EXPECT_THAT(c.PollTimes(), ElementsAreArray({10s, 10s}));
}

// Steps 3 and 6 list every record the controller sent, in its order, and the
// wait prints each state it polled.
TEST(WorkflowTest, ListsAndPollsShowEveryRecordInOrder) {
  // The scripted lists give step 3 two applications and step 6 two instances, so numbering and
  // order become visible, which the one-record answers of the default run cannot show.
  Controller c;
  // One answer for each ShowApp request of a run: the single application for step 2, the list for
  // step 3, and an empty result for the check in step 13.
  c.Script("ShowApp", {Reply(200, "[" + kApp + "]"), Reply(200, "[" + kApp + "," + kOtherApp + "]"), Reply(200, "[]")});
  // The first two answers go to the poller and the third to the list of step 6, because both use
  // the ShowAppInst path. An extra state added here delays the run by one more period.
  c.ScriptPolls({instanceReply("Creating"), instanceReply("Ready"), Reply(200, kTwoInstances)});
  EXPECT_THAT(c.Run(), IsOk());
  const auto lines = c.Lines();
  EXPECT_THAT(segment(lines, "3️⃣  Listing applications in organization...",
                      "═══ Phase 2: Application Instance Management ═══"),
              ElementsAreArray<std::string>({"3️⃣  Listing applications in organization...",
                                             "✅ Found 2 applications in organization 'kob2'",
                                             "   1. edge-app-demo v1.0.0 (kubernetes)", "   2. billing v2.1 (docker)",
                                             ""}));
  EXPECT_THAT(segment(lines, "   Polling instance state (timeout: 5 minutes)...", "✅ Instance is ready:"),
              ElementsAreArray<std::string>({"   Polling instance state (timeout: 5 minutes)...",
                                             "   📊 Instance state: Creating", "   📊 Instance state: Ready",
                                             "   ✅ Instance reached ready state: Ready"}));
  EXPECT_THAT(segment(lines, "6️⃣  Listing application instances...", "7️⃣  Refreshing application instance..."),
              ElementsAreArray<std::string>({"6️⃣  Listing application instances...",
                                             "✅ Found 2 application instances in organization 'kob2'",
                                             "   1. app-instance-1 (state: Ready, cloudlet: Munich)",
                                             "   2. app-instance-2 (state: Creating, cloudlet: Lisbon)", ""}));
  // The second poll one period after the first; the list follows it at once.
  EXPECT_THAT(c.PollTimes(), ElementsAreArray({10s, 20s, 20s}));
}

// Compares the bodies as text, not as parsed JSON, so the order of the fields and the presence of
// empty ones count too. A create or delete body starts with "region", while the filters of the
// show calls end with it.
TEST(WorkflowTest, RequestBodiesAreTheControllersWireForm) {
  Controller c;
  ASSERT_THAT(c.Run(), IsOk());
  // Shared by steps 2 and 13, which look for the same application. Parts that are not set still go
  // out: an empty flavor name, an empty serverless_config, and null for the connections.
  const std::string appFilter =
      R"({"app":{"key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},"defaultFlavor":{"name":""},)"
      R"("serverless_config":{},"required_outbound_connections":null},"region":"EU"})";
  // Used for both the poll and the refresh. The application key goes out with an empty
  // organization and without name or version, since the instance key alone selects the record.
  const std::string instanceFilter =
      R"({"appinst":{"key":{"organization":"kob2","name":"app-instance-1","cloudlet_key":{"organization":"MarveskOP",)"
      R"("name":"Munich"}},"app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},)"
      R"("flavor":{"name":""}},"region":"EU"})";
  // Steps 8, 9 and 10 send this same body to three different operations.
  const std::string cloudletFilter =
      R"({"cloudlet":{"key":{"organization":"MarveskOP","name":"Munich"},"location":{"latitude":0,"longitude":0},)"
      R"("flavor":{"name":""}},"region":"EU"})";
  struct Row {
    const char* operation;
    std::size_t index;  // among the requests to that path
    std::string body;
  };
  // The run behind these rows is the default one with a single poll, so ShowAppInst 0 is the poll
  // and ShowAppInst 1 the list of step 6. That list filters by organization and sends its other
  // key fields as empty strings.
  const std::vector<Row> rows = {
      {"CreateApp", 0,
       R"({"region":"EU","app":{"key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},)"
       R"("deployment":"kubernetes","image_type":"ImageTypeDocker","image_path":)"
       R"("https://docker.io/library/nginx:latest")"
       R"(,"allow_serverless":true,"defaultFlavor":{"name":"EU.small"},"serverless_config":{},)"
       R"("required_outbound_connections":[{"port_range_max":80,"port_range_min":80,"protocol":"tcp",)"
       R"("remote_cidr":"0.0.0.0/0"},{"port_range_max":443,"port_range_min":443,"protocol":"tcp",)"
       R"("remote_cidr":"0.0.0.0/0"}]}})"},
      {"ShowApp", 0, appFilter},
      {"ShowApp", 1,
       R"({"app":{"key":{"organization":"kob2"},"defaultFlavor":{"name":""},"serverless_config":{},)"
       R"("required_outbound_connections":null},"region":"EU"})"},
      {"CreateAppInst", 0,
       R"({"region":"EU","appinst":{"key":{"organization":"kob2","name":"app-instance-1","cloudlet_key":)"
       R"({"organization":"MarveskOP","name":"Munich"}},"app_key":{"organization":"kob2","name":"edge-app-demo",)"
       R"("version":"1.0.0"},"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":"EU.small"}}})"},
      {"ShowAppInst", 0, instanceFilter},
      {"ShowAppInst", 1,
       R"({"appinst":{"key":{"organization":"kob2","name":"","cloudlet_key":{"organization":"","name":""}},)"
       R"("app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":""}},)"
       R"("region":"EU"})"},
      {"RefreshAppInst", 0, instanceFilter},
      {"ShowCloudlet", 0, cloudletFilter},
      {"GetCloudletManifest", 0, cloudletFilter},
      {"GetCloudletResourceUsage", 0, cloudletFilter},
      {"DeleteAppInst", 0,
       R"({"region":"EU","appinst":{"key":{"organization":"kob2","name":"app-instance-1","cloudlet_key":)"
       R"({"organization":"MarveskOP","name":"Munich"}}}})"},
      {"DeleteApp", 0,
       R"({"region":"EU","app":{"key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"}}})"},
      {"ShowApp", 2, appFilter},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.operation) + " #" + std::to_string(row.index));
    const auto requests = c.Requests(row.operation);
    // Guards the indexing below. As an ASSERT it leaves the whole test, so the rows after a
    // request that was not sent are not checked.
    ASSERT_GT(requests.size(), row.index);
    EXPECT_EQ(requests[row.index].Body, row.body);
  }
}

// A mandatory step that fails ends the run with its error: the report stops
// after that step's header (or the poller's lines) and nothing later is sent,
// the clean-up included.
TEST(WorkflowTest, FailingMandatoryStepEndsTheRunAtOnce) {
  const std::string forbidden = R"({"message":"forbidden"})";
  struct Row {
    const char* name;
    // Applied to a fresh Controller before the run, replacing the answers of one operation and
    // leaving the rest successful.
    std::function<void(Controller&)> breakIt;
    std::string wantError;
    std::string lastLine;                // the last line of the full report still printed
    std::vector<std::string> moreLines;  // printed after it
    // Counts the failing request itself. "ShowApps refused" fails at the third request of
    // kFullRun, so the value is 3; for "DeleteApp refused" it is 12.
    std::size_t requests;                // how many of the full run's requests are sent
    // This and apiStatus tell two kinds of failure apart. A 404 from ShowApp becomes a not-found
    // error without an APIError in its chain, while a 404 from RefreshAppInst stays an APIError
    // with status 404 and does not count as not found.
    bool notFound = false;
    std::int64_t apiStatus = 0;  // of the APIError in the chain; 0: none
  };
  // One row for each mandatory step, in the order they run. Where a step shares its operation with
  // an earlier one, the script has to let the earlier call succeed first: the row for step 3
  // answers step 2 with the application and only then refuses.
  const std::vector<Row> rows = {
      {"CreateApp refused",
       [](Controller& c) { c.Script("CreateApp", {Reply(400, R"({"message":"bad app"})")}); },
       R"(failed to create app: API error: {"status_code":400,"messages":["CreateApp failed with status 400",)"
       R"("{\"message\":\"bad app\"}"]})",
       "1️⃣  Creating application...", {}, 1, false, 400},
      {"ShowApp finds nothing",
       [](Controller& c) { c.Script("ShowApp", {Reply(404, R"({"message":"app not found"})")}); },
       "failed to show app: app kob2/edge-app-demo version 1.0.0 in region EU: resource not found",
       "2️⃣  Querying application details...", {}, 2, true},
      {"ShowApps refused",
       [&](Controller& c) { c.Script("ShowApp", {Reply(200, "[" + kApp + "]"), Reply(403, forbidden)}); },
       R"(failed to list apps: API error: {"status_code":403,"messages":["ShowApps failed with status 403",)"
       R"("{\"message\":\"forbidden\"}"]})",
       "3️⃣  Listing applications in organization...", {}, 3, false, 403},
      {"CreateAppInstance refused", [&](Controller& c) { c.Script("CreateAppInst", {Reply(403, forbidden)}); },
       R"(failed to create app instance: API error: {"status_code":403,"messages":[)"
       R"("CreateAppInstance failed with status 403","{\"message\":\"forbidden\"}"]})",
       "4️⃣  Creating application instance...", {}, 4, false, 403},
      {"instance in an error state", [](Controller& c) { c.ScriptPolls({instanceReply("CreateError")}); },
       "failed to wait for instance ready: instance entered error state: CreateError",
       "   Polling instance state (timeout: 5 minutes)...", {"   📊 Instance state: CreateError"}, 5},
      {"ShowAppInstances refused",
       [&](Controller& c) { c.ScriptPolls({instanceReply("Ready"), Reply(403, forbidden)}); },
       R"(failed to list app instances: API error: {"status_code":403,"messages":[)"
       R"("ShowAppInstances failed with status 403","{\"message\":\"forbidden\"}"]})",
       "6️⃣  Listing application instances...", {}, 6, false, 403},
      // 404 is an error like any other here, not a missing resource.
      {"RefreshAppInstance finds nothing",
       [](Controller& c) { c.Script("RefreshAppInst", {Reply(404, R"({"message":"no such instance"})")}); },
       R"(failed to refresh app instance: API error: {"status_code":404,"messages":[)"
       R"("RefreshAppInstance failed with status 404","{\"message\":\"no such instance\"}"]})",
       "7️⃣  Refreshing application instance...", {}, 7, false, 404},
      {"DeleteAppInstance refused",
       [](Controller& c) { c.Script("DeleteAppInst", {Reply(400, R"({"message":"busy"})")}); },
       R"(failed to delete app instance: API error: {"status_code":400,"messages":[)"
       R"("DeleteAppInstance failed with status 400","{\"message\":\"busy\"}"]})",
       "1️⃣1️⃣ Cleaning up application instance...", {}, 11, false, 400},
      {"DeleteApp refused", [](Controller& c) { c.Script("DeleteApp", {Reply(400, R"({"message":"in use"})")}); },
       R"(failed to delete app: API error: {"status_code":400,"messages":["DeleteApp failed with status 400",)"
       R"("{\"message\":\"in use\"}"]})",
       "1️⃣2️⃣ Cleaning up application...", {}, 12, false, 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Controller c;
    row.breakIt(c);
    const Error err = c.Run();
    EXPECT_THAT(err, HasMessage(row.wantError));
    EXPECT_EQ(IsNotFound(err), row.notFound);
    const auto* apiErr = As<APIError>(err);
    // An error without an APIError in its chain is read as 0, which matches the default of
    // apiStatus, so rows of that kind need not name it.
    EXPECT_EQ(apiErr != nullptr ? apiErr->StatusCode : 0, row.apiStatus);

    // The expected report is the full one cut after lastLine, plus the extra lines. For "CreateApp
    // refused" that leaves three: the banner of phase 1, an empty line and the header of step 1.
    auto want = kFullLines;
    auto last = std::find(want.begin(), want.end(), row.lastLine);
    // A lastLine with a typing error would leave `last` at the end, and last + 1 below would then
    // be invalid, so the test stops here instead.
    ASSERT_NE(last, want.end());
    want.erase(last + 1, want.end());
    want.insert(want.end(), row.moreLines.begin(), row.moreLines.end());
    EXPECT_THAT(c.Lines(), ElementsAreArray(want));
    EXPECT_THAT(c.Operations(), ElementsAreArray(prefix(kFullRun, row.requests)));
  }
}

// Polls that keep failing: one warning line per tick until the deadline, and
// with prompt answers that is 29 polls, 10 to 290 seconds after the start.
TEST(WorkflowTest, PollsFailingUntilTheDeadlineEndInTheTimeout) {
  Controller c;
  // A single answer is enough, as ScriptPolls() repeats the last one for as long as the poller
  // asks.
  c.ScriptPolls({Reply(400, R"({"message":"bad filter"})")});
  EXPECT_THAT(c.Run(),
              HasMessage("failed to wait for instance ready: timeout waiting for instance to be ready after 5m0s"));

  // The distance to the polling line is its index, and the + 1 keeps that line in the expected
  // report. The warnings are then appended after it.
  auto want = prefix(kFullLines, static_cast<std::size_t>(
                                     std::find(kFullLines.begin(), kFullLines.end(),
                                               "   Polling instance state (timeout: 5 minutes)...") -
                                     kFullLines.begin() + 1));
  std::vector<std::chrono::nanoseconds> wantTimes;
  // The four requests before the wait, up to and including CreateAppInst. The 29 polls follow, so
  // the run sends 33 requests and neither the list nor the clean-up.
  auto wantOps = prefix(kFullRun, 4);
  // Five minutes hold 30 periods of 10 seconds. The thirtieth tick falls on the deadline itself,
  // at 300 seconds, where the timeout ends the wait without another request, so the last poll is
  // at 29 * 10 = 290 seconds.
  for (int i = 1; i <= 29; ++i) {
    want.emplace_back(
        R"(   ⚠️  Error checking instance state: API error: {"status_code":400,"messages":[)"
        R"("ShowAppInstance failed with status 400","{\"message\":\"bad filter\"}"]})");
    wantTimes.emplace_back(i * 10s);
    wantOps.emplace_back("ShowAppInst");
  }
  EXPECT_THAT(c.Lines(), ElementsAreArray(want));
  EXPECT_THAT(c.PollTimes(), ElementsAreArray(wantTimes));
  EXPECT_THAT(c.Operations(), ElementsAreArray(wantOps));
}

// The informative steps 8 to 10 only warn, each with its error, and the run
// goes on to the end.
TEST(WorkflowTest, FailingCloudletStepsWarnAndTheRunGoesOn) {
  Controller c;
  c.Script("ShowCloudlet", {Reply(403, R"({"message":"forbidden"})")});
  // The one 404 among the three. It is reported as a resource that was not found, named by
  // cloudlet and region, where the other two warnings show the API error with its status.
  c.Script("GetCloudletManifest", {Reply(404, R"({"message":"no manifest"})")});
  c.Script("GetCloudletResourceUsage", {Reply(400, R"({"message":"bad key"})")});
  EXPECT_THAT(c.Run(), IsOk());

  // Each step leaves its header, one warning and an empty line. The rows for locations and usage
  // entries are gone, so the comparison needs no sorting.
  const std::vector<std::string> phase3 = {
      "═══ Phase 3: Cloudlet Information ═══",
      "",
      "8️⃣  Querying cloudlet information...",
      R"(⚠️  Could not retrieve cloudlet details: API error: {"status_code":403,"messages":[)"
      R"("ShowCloudlets failed with status 403","{\"message\":\"forbidden\"}"]})",
      "",
      "9️⃣  Attempting to retrieve cloudlet manifest...",
      "⚠️  Could not retrieve cloudlet manifest: cloudlet manifest MarveskOP/Munich in region EU: resource not found",
      "",
      "🔟  Attempting to retrieve cloudlet resource usage...",
      R"(⚠️  Could not retrieve cloudlet usage: API error: {"status_code":400,"messages":[)"
      R"("GetCloudletResourceUsage failed with status 400","{\"message\":\"bad key\"}"]})",
      "",
  };
  const auto lines = c.Lines();
  EXPECT_THAT(segment(lines, phase3.front(), "═══ Phase 4: Cleanup ═══"), ElementsAreArray(phase3));
  // Everything else is as in a successful run.
  EXPECT_THAT(from(lines, "═══ Phase 4: Cleanup ═══"), ElementsAreArray(from(kFullLines, "═══ Phase 4: Cleanup ═══")));
  // The failures do not shorten the run: all 13 requests are still sent, with the deletions of the
  // clean-up among them.
  EXPECT_THAT(c.Operations(), ElementsAreArray(kFullRun));
}

TEST(WorkflowTest, CloudletPhaseFormatsWhatTheControllerSent) {
  struct Row {
    const char* name;
    // The raw answers to ShowCloudlet, GetCloudletManifest and GetCloudletResourceUsage, in the
    // order the phase asks for them.
    std::string cloudlets, manifest, usage;
    std::vector<std::string> want;  // between the Phase 3 banner's empty line and Phase 4
  };
  // The second row pins the formats: coordinates are rounded to four decimals, so -151.20929
  // becomes -151.2093 and 48.1 is filled up to 48.1000, and the manifest "ü" counts as 2 bytes,
  // not 1. Usage that is absent or an empty map prints no entries in either row.
  const std::vector<Row> rows = {
      {"nothing to show", "",  // an empty stream: no cloudlets
       R"({"manifest":"","last_modified":"2024-05-01T10:00:00Z"})",
       R"({"cloudlet_key":{"organization":"MarveskOP","name":"Munich"},"region":"EU"})",  // no usage map
       {"✅ Found 0 cloudlets matching criteria", "", "9️⃣  Attempting to retrieve cloudlet manifest...",
        "✅ Cloudlet manifest retrieved (0 bytes)", "", "🔟  Attempting to retrieve cloudlet resource usage...",
        "✅ Cloudlet resource usage retrieved", ""}},
      {"two cloudlets, negative coordinates, a two-byte character",
       R"({"data":{"key":{"organization":"MarveskOP","name":"Munich"},"location":{"latitude":48.1,"longitude":11.58},)"
       R"("state":"CloudletStateReady"}})"
       "\n"
       R"({"data":{"key":{"organization":"Austral","name":"Sydney"},"location":{"latitude":-33.86882,)"
       R"("longitude":-151.20929},"state":"CloudletStateMaintenance"}})",
       R"({"manifest":"ü","last_modified":"2024-05-01T10:00:00+02:00"})", R"({"usage":{}})",
       {"✅ Found 2 cloudlets matching criteria", "   1. MarveskOP/Munich (state: CloudletStateReady)",
        "      Location: lat=48.1000, lng=11.5800", "   2. Austral/Sydney (state: CloudletStateMaintenance)",
        "      Location: lat=-33.8688, lng=-151.2093", "", "9️⃣  Attempting to retrieve cloudlet manifest...",
        "✅ Cloudlet manifest retrieved (2 bytes)", "", "🔟  Attempting to retrieve cloudlet resource usage...",
        "✅ Cloudlet resource usage retrieved", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Controller c;
    c.Script("ShowCloudlet", {Reply(200, row.cloudlets)});
    c.Script("GetCloudletManifest", {Reply(200, row.manifest)});
    c.Script("GetCloudletResourceUsage", {Reply(200, row.usage)});
    EXPECT_THAT(c.Run(), IsOk());
    EXPECT_THAT(segment(c.Lines(), "8️⃣  Querying cloudlet information...", "═══ Phase 4: Cleanup ═══"),
                ElementsAreArray([&] {
                  // segment() includes its starting line, so the header of step 8 is put in front
                  // of the row's lines here rather than repeated in each row.
                  std::vector<std::string> want{"8️⃣  Querying cloudlet information..."};
                  want.insert(want.end(), row.want.begin(), row.want.end());
                  return want;
                }()));
  }
}

// Step 13 never fails; its outcome picks one of three lines.
TEST(WorkflowTest, VerificationVerdicts) {
  struct Row {
    const char* name;
    // Goes to the third ShowApp request, the one step 13 sends after the deletions.
    Answer answer;
    std::string want;
  };
  // A 404 and an empty list both mean that the application is gone and give the same line. Any
  // other error is quoted but still counts as probable success, and only a returned application
  // leads to the warning.
  const std::vector<Row> rows = {
      {"404", Reply(404, R"({"message":"app not found"})"), "✅ Cleanup verified - app no longer exists"},
      {"empty result", Reply(200, "[]"), "✅ Cleanup verified - app no longer exists"},
      {"another error", Reply(403, R"({"message":"forbidden"})"),
       R"(✅ Cleanup appears successful (verification returned: API error: {"status_code":403,"messages":[)"
       R"("ShowApp failed with status 403","{\"message\":\"forbidden\"}"]}))"},
      {"still there", Reply(200, "[" + kApp + "]"), "⚠️  App may still exist after deletion"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Controller c;
    c.Script("ShowApp", {Reply(200, "[" + kApp + "]"), Reply(200, "[" + kApp + "]"), row.answer});
    EXPECT_THAT(c.Run(), IsOk());
    const auto lines = c.Lines();
    // Makes sure that the index size() - 2 below cannot wrap around on a report that is too short.
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[lines.size() - 2], "1️⃣3️⃣ Verifying cleanup...");
    EXPECT_EQ(lines.back(), row.want);
  }
}

// Phases 1 and 2 print what the controller answered, not the configuration.
TEST(WorkflowTest, DetailLinesComeFromTheAnswers) {
  Controller c;
  // The first answer has a version other than the configured 1.0.0 and leaves out deployment,
  // image and connections, so the details must show v9.9, empty values and 0 rules. The empty
  // second answer is a valid list of no applications in step 3, not a failure.
  c.Script("ShowApp", {Reply(200, R"([{"key":{"organization":"kob2","name":"edge-app-demo","version":"9.9"}}])"),
                       Reply(200, "[]"), Reply(200, "[]")});
  // The poll's record has a name and a state but no organization, application or cloudlet, which
  // is why the lines below read "/ v" and "/". The 404 then answers the list of step 6, where it
  // counts as zero instances and the run goes on.
  c.ScriptPolls({Reply(200, R"([{"key":{"name":"renamed"},"state":"Deleting"}])"), Reply(404, "")});
  EXPECT_THAT(c.Run(), IsOk());
  const auto lines = c.Lines();
  EXPECT_THAT(segment(lines, "✅ App details retrieved:", "═══ Phase 2: Application Instance Management ═══"),
              ElementsAreArray<std::string>({"✅ App details retrieved:", "   • Name: kob2/edge-app-demo v9.9",
                                             "   • Deployment: ", "   • Image: ", "   • Security Rules: 0 configured",
                                             "", "3️⃣  Listing applications in organization...",
                                             "✅ Found 0 applications in organization 'kob2'", ""}));
  // An unlisted state is stable: the instance counts as ready.
  EXPECT_THAT(segment(lines, "   📊 Instance state: Deleting", "7️⃣  Refreshing application instance..."),
              ElementsAreArray<std::string>(
                  {"   📊 Instance state: Deleting", "   ✅ Instance reached stable state: Deleting",
                   "✅ Instance is ready:", "   • Name: renamed", "   • App: / v", "   • Cloudlet: /",
                   "   • Flavor: ", "   • State: Deleting", "", "6️⃣  Listing application instances...",
                   "✅ Found 0 application instances in organization 'kob2'", ""}));
}

// How the poller reads the states it is given, one answer per tick.
TEST(WaitForInstanceReadyTest, ReadsStatesByTheirClass) {
  // States that let the wait go on come first in a row, and the last state is the one that ends
  // it.
  struct Row {
    std::vector<std::string> states;  // answered in turn
    std::vector<std::string> want;    // the lines after the polling line
    std::string wantError;            // "" = success
  };
  auto stateLine = [](std::string_view s) { return "   📊 Instance state: " + std::string(s); };
  // Together the rows fix the matching rules. Case does not matter ("RUNNING", "FAILED"), but the
  // rest of the text must match exactly: "Create Requested" keeps the poller waiting, while
  // "create_requested", "Failure" and " ready" with its leading blank are unknown and accepted as
  // final. An empty state counts as still in progress.
  const std::vector<Row> rows = {
      {{"Ready"}, {stateLine("Ready"), "   ✅ Instance reached ready state: Ready"}, ""},
      {{"RUNNING"}, {stateLine("RUNNING"), "   ✅ Instance reached ready state: RUNNING"}, ""},
      {{"Create Requested", "Ready"},
       {stateLine("Create Requested"), stateLine("Ready"), "   ✅ Instance reached ready state: Ready"}, ""},
      {{"create_requested"}, {stateLine("create_requested"), "   ✅ Instance reached stable state: create_requested"}, ""},
      {{"Failure"}, {stateLine("Failure"), "   ✅ Instance reached stable state: Failure"}, ""},
      {{"FAILED"}, {stateLine("FAILED")}, "instance entered error state: FAILED"},
      {{"CreateError"}, {stateLine("CreateError")}, "instance entered error state: CreateError"},
      {{" ready"}, {stateLine(" ready"), "   ✅ Instance reached stable state:  ready"}, ""},
      {{"", "creating", "Ready"},
       {"   📊 Instance state: ", stateLine("creating"), stateLine("Ready"), "   ✅ Instance reached ready state: Ready"},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.states));
    Controller c;
    std::vector<Answer> answers;
    std::vector<std::chrono::nanoseconds> wantTimes;
    for (const auto& s : row.states) {
      answers.push_back(instanceReply(s));
      // size() is read after the push, so it is the number of the tick: the first state is
      // expected at 10 seconds, the second at 20.
      wantTimes.emplace_back(static_cast<int>(answers.size()) * 10s);
    }
    c.ScriptPolls(answers);

    const auto got = c.Wait();
    if (row.wantError.empty()) {
      // An ASSERT because the lines below dereference the result, which holds an instance only on
      // success.
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->State, row.states.back());
      EXPECT_EQ(got->Key.Name, "app-instance-1");
    } else {
      EXPECT_THAT(got, HasMessage(row.wantError));
    }
    std::vector<std::string> want{"   Polling instance state (timeout: 5 minutes)..."};
    want.insert(want.end(), row.want.begin(), row.want.end());
    EXPECT_THAT(c.Lines(), ElementsAreArray(want));
    // Also shows that the poller stopped in time. A poll after the final state would be answered
    // with that state again and add one time too many.
    EXPECT_THAT(c.PollTimes(), ElementsAreArray(wantTimes));
  }
}

// The workflow depends on ClientInterface alone: against a strict mock it asks
// for the demonstration's keys, waits through the interface, and stops at the
// first failing mandatory step, keeping the mock's error in the chain.
TEST(WorkflowTest, RunsOnAMockOfTheInterface) {
  using ::testing::_;
  using ::testing::Return;
  ::testing::StrictMock<tolvane::testing::MockClient> mock;
  const AppKey demoKey{.Organization = "kob2", .Name = "edge-app-demo", .Version = "1.0.0"};
  const AppInstanceKey instanceKey{.Organization = "kob2",
                                   .Name = "app-instance-1",
                                   .CloudletKey = CloudletKey{.Organization = "MarveskOP", .Name = "Munich"}};
  // Kept in a variable so that the last check can look for this very error in the returned chain,
  // not just for its text.
  const Error refused = NewError("controller unreachable");
  App app;
  app.Key = demoKey;
  {
    ::testing::InSequence order;
    EXPECT_CALL(mock, CreateApp(_, Field(&NewAppInput::Region, "EU"))).WillOnce(Return(Error()));
    EXPECT_CALL(mock, ShowApp(_, demoKey, "EU")).WillOnce(Return(Result<App>(app)));
    EXPECT_CALL(mock, ShowApps(_, AppKey{.Organization = "kob2"}, "EU")).WillOnce(Return(std::vector<App>{app}));
    EXPECT_CALL(mock, CreateAppInstance(_, Field(&NewAppInstanceInput::Region, "EU"))).WillOnce(Return(Error()));
    // The wait passes an empty application key, as the instance key is enough, and hands over the
    // interval of 10 seconds from kPollInterval. The mock answers at once, so the plain
    // Background() below causes no real waiting.
    EXPECT_CALL(mock, WaitForAppInstance(_, instanceKey, AppKey{}, "EU", Field(&WaitOptions::Interval, 10s)))
        .WillOnce(Return(Unexpected(refused)));
  }
  // Keeps the workflow's report out of the test's own output. Its text is not examined here.
  ConsoleCapture console;
  const Error err = runComprehensiveWorkflow(Background(), mock, DemoWorkflowConfig());
  EXPECT_THAT(err, HasMessage("failed to wait for instance ready: controller unreachable"));
  EXPECT_TRUE(Is(err, refused));
}

}  // namespace
}  // namespace tolvane::examples
