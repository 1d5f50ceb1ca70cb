// Seeding the emulator from manifests: a bad seed stops the program at start
// with its file, line and column; a good one replaces the default cloudlets,
// so that an instance in another region works; every field of a record is
// kept; the state written by one emulator seeds another as it is; Load and
// Reset in-process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane/emulator/emulator.hpp"
#include "emulator/test_binary.hpp"
#include "tolvane/v2/manifest.hpp"

namespace tolvane::emulator {
namespace {

using test::EmulatorProcess;
using test::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Two tests below share this seed. The version is quoted because YAML would read a bare 1.0 as a
// number. The instance gives neither a location nor a flavor, so a test can see them filled in
// from the cloudlet and the app.
constexpr const char* kUSSeed = R"(# a cloudlet in region US, an app and an instance on it
kind: Cloudlet
key: {organization: MarveskOP, name: Denver}
region: US
location: {latitude: 39.7392, longitude: -104.9903}
state: CloudletStateReady
flavor: {name: US.large}
manifest: |
  kind: CloudletManifest
  nodes: 2
usage:
  usage: {cpu: 8, gpu: false, memory: 32Gi}
---
kind: App
region: US
key: {organization: kob2, name: web, version: "1.0"}
deployment: kubernetes
defaultFlavor: {name: US.small}
---
kind: AppInstance
region: US
key: {organization: kob2, name: web-us1, cloudlet_key: {organization: MarveskOP, name: Denver}}
app_key: {organization: kob2, name: web, version: "1.0"}
state: Ready
)";

// Each case is written to a file and given to the real program, which must end with status 2,
// print nothing on standard output and name the place of the problem on standard error.
TEST(Seed, ABadSeedStopsTheProgramWithItsFileLineAndColumn) {
  struct Case {
    std::string Name, Text;
    std::vector<std::string> Want;  // lines of standard error
  };
  const std::vector<Case> cases = {
      {"syntax.yaml",
       "kind: App\nregion: [EU\n",
       {"vexlo-emulator: syntax.yaml: line 3, column 1: yaml: invalid YAML: end of sequence flow not found"}},
      {"typo.json",
       "{\"kind\": \"App\", \"region\": \"EU\",\n \"key\": {\"organization\": \"o\", \"name\": \"n\", \"version\": "
       "\"1\"},\n \"imagepath\": \"nginx\"}\n",
       {R"(vexlo-emulator: typo.json: line 3, column 2: json: unknown key "imagepath"; did you mean "image_path"?)"}},
      {"noregion.yaml",
       "kind: App\nkey: {organization: o, name: n, version: '1'}\n",
       {R"(vexlo-emulator: noregion.yaml: line 1, column 1: the App record has no "region" (a seed needs one))"}},
      {"kind.yaml",
       "kind: Flavor\nregion: EU\n",
       {R"(vexlo-emulator: kind.yaml: line 1, column 7: "kind" must be App, AppInstance or Cloudlet, not "Flavor")"}},
      {"orphan.yaml",
       "kind: App\nregion: US\nkey: {organization: o, name: n, version: '1'}\n---\n"
       "kind: AppInstance\nregion: US\nkey: {organization: o, name: i, cloudlet_key: {organization: c, name: d}}\n"
       "app_key: {organization: o, name: n, version: '2'}\n",
       {"vexlo-emulator: orphan.yaml: line 5, column 1: app o/n version 2 not found in region US",
        "vexlo-emulator: orphan.yaml: line 5, column 1: cloudlet c/d not found in region US"}},
      {"usage.yaml",
       "kind: Cloudlet\nregion: US\nkey: {organization: c, name: d}\nusage: {usage: {gpus: [1, 2]}}\n",
       {R"(vexlo-emulator: usage.yaml: line 1, column 1: the usage "gpus" must be a number, a text or a boolean)"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto run = test::RunEmulator({"--token", "t", "--load", dir.Write(c.Name, c.Text)});
    EXPECT_EQ(run.Status, 2) << c.Name << ": " << run.Err;
    EXPECT_EQ(run.Out, "") << c.Name;
    for (const auto& line : c.Want) {
      // The file as it was named: under the directory.
      std::string want = line;
      // The program prints the path it was given, so the bare name in the expected line is swapped
      // for the full one. A wanted line must contain its case's file name, or replace would throw.
      want.replace(want.find(c.Name), c.Name.size(), dir / c.Name);
      // The added line break makes the match reach the end of the line, so extra text after the
      // message fails the test.
      EXPECT_THAT(run.Err, HasSubstr(want + "\n")) << c.Name;
    }
  }
  // A file that cannot be read has no line or column to report, only its path.
  auto missing = test::RunEmulator({"--token", "t", "--load", dir / "none.yaml"});
  EXPECT_EQ(missing.Status, 2);
  EXPECT_THAT(missing.Err, HasSubstr(dir / "none.yaml" + ": cannot read it"));
}

// This runs the program as a separate process and checks the seed through its HTTP interface,
// unlike the tests below, which use the Emulator class directly.
TEST(Seed, ASeedReplacesTheDefaultCloudletsAndServesAnotherRegion) {
  TempDir dir;
  // The seed is a directory with one YAML and one JSON file. The app "api" is in the second file
  // alone and the cloudlet Denver in the first alone.
  dir.Write("seed/10-us.yaml", kUSSeed);
  dir.Write("seed/20-more.json",
            R"({"kind":"App","region":"US","key":{"organization":"kob2","name":"api","version":"2"}})");
  EmulatorProcess emu({"--load", dir / "seed"});
  // An empty URL is taken as a failed start, and the program's own error output is then shown.
  ASSERT_FALSE(emu.URL.empty()) << emu.Process().Err();

  auto call = [&](const std::string& op, const std::string& body) {
    return emu.Call("POST", "/api/v1/auth/ctrl/" + op, body);
  };
  // The new instance joins the app of one file to the cloudlet of the other, so it can be created
  // only if both files were loaded into the same state.
  const auto created = call("CreateAppInst", R"({"region":"US","appinst":{"key":{"organization":"kob2","name":"api-1",)"
                                             R"("cloudlet_key":{"organization":"MarveskOP","name":"Denver"}},)"
                                             R"("app_key":{"organization":"kob2","name":"api","version":"2"}}})");
  EXPECT_EQ(created.Status, 200) << created.Body;
  EXPECT_THAT(created.Body, HasSubstr("Created app instance successfully"));

  // No cloudlet is named in the filter, so the answer covers the seeded web-us1 and the api-1
  // created above.
  const auto shown = call("ShowAppInst", R"({"region":"US","appinst":{"key":{"organization":"kob2"}}})");
  EXPECT_THAT(shown.Body, HasSubstr(R"("name":"web-us1")"));
  EXPECT_THAT(shown.Body, HasSubstr(R"("state":"Ready")"));  // as the seed has it
  // Neither instance was given a location; these are Denver's coordinates from the cloudlet
  // record.
  EXPECT_THAT(shown.Body, HasSubstr(R"("cloudlet_loc":{"latitude":39.7392,"longitude":-104.9903})"));
  EXPECT_THAT(shown.Body, HasSubstr(R"("flavor":{"name":"US.small"})"));  // the app's default

  const std::string denver = R"({"region":"US","cloudlet":{"key":{"organization":"MarveskOP","name":"Denver"}}})";
  // The YAML block text loses its indentation but keeps its line breaks, including the last one.
  // In this raw string \n is the two-character JSON escape, as it stands in the body.
  EXPECT_THAT(call("GetCloudletManifest", denver).Body,
              HasSubstr(R"("manifest":"kind: CloudletManifest\nnodes: 2\n")"));
  // The 8 must come back without a fraction, and 32Gi as a text.
  EXPECT_THAT(call("GetCloudletResourceUsage", denver).Body,
              HasSubstr(R"("region":"US","usage":{"cpu":8,"gpu":false,"memory":"32Gi"})"));
  // The default cloudlets are not there.
  EXPECT_EQ(call("ShowCloudlet", R"({"region":"EU","cloudlet":{"key":{}}})").Body, "");
}

TEST(Seed, TheStateOfOneEmulatorSeedsAnother) {
  ManifestReadOptions read;
  // Both the seed and the written state contain Cloudlet records, so the same options are used to
  // parse each.
  read.AllowCloudlets = true;
  auto seed = ParseManifest(kUSSeed, "seed.yaml", read);
  ASSERT_TRUE(seed) << seed.error().Message();
  EmulatorOptions o;
  o.Tokens = {"t"};
  o.InitialState = *seed;
  Emulator first(o);
  // An Error converts to true when something went wrong, so ASSERT_FALSE here means that the start
  // succeeded.
  ASSERT_FALSE(first.Start());
  // The state is moved away from the seed's Ready, so that the second emulator can only get
  // UpdateError from the state written by the first.
  ASSERT_TRUE(first.SetInstanceState("US", {"kob2", "web-us1", {"MarveskOP", "Denver"}}, "UpdateError"));

  auto state = ParseManifest(first.State(), "state", read);
  ASSERT_TRUE(state) << state.error().Message();
  o.InitialState = *state;
  Emulator second(o);
  ASSERT_FALSE(second.Start());
  // The two states are compared as text, so a change in the order of records or fields would fail
  // as well as a lost value.
  EXPECT_EQ(second.State(), first.State());  // identifiers, times and states included
  EXPECT_EQ(second.InstanceState("US", {"kob2", "web-us1", {"MarveskOP", "Denver"}}), "UpdateError");
}

// Every field a record can hold reaches the emulator's own record: the state
// gives each record back as the seed wrote it.
TEST(Seed, EveryFieldOfASeedComesBackInTheState) {
  // The fields stand in the order in which the state writes them, and the records in the order
  // cloudlet, app, instance, because the comparison at the end is on exact text. A field newly
  // added to a record's wire form belongs here too, in its written place.
  const std::vector<std::string> records = {
      R"({"kind":"Cloudlet","message":"m","key":{"organization":"op","name":"c1"},)"
      R"("location":{"latitude":1.5,"longitude":-2.25},"ip_support":"IpSupportDynamic","num_dynamic_ips":7,)"
      R"("state":"CloudletStateReady","flavor":{"name":"f"},"physical_name":"pn","region":"EU",)"
      R"("notify_srv_addr":"127.0.0.1:1","manifest":"nodes: 1\n","usage":{"cloudlet_key":{"organization":"op",)"
      R"("name":"c1"},"region":"EU","usage":{"cpu":2,"gpu":true,"load":0.5,"memory":"1Gi"}}})",
      R"({"kind":"App","region":"EU","message":"m","key":{"organization":"o","name":"a","version":"1"},)"
      R"("deployment":"kubernetes","image_type":"ImageTypeDocker","image_path":"p","access_ports":"tcp:80",)"
      R"("allow_serverless":true,"defaultFlavor":{"name":"f"},"serverless_config":{"min_replicas":1,"ram":2,)"
      R"("vcpus":3},"deployment_generator":"g","deployment_manifest":"dm","required_outbound_connections":[)"
      R"({"port_range_max":443,"port_range_min":80,"protocol":"tcp","remote_cidr":"0.0.0.0/0"}],"global_id":"gid",)"
      R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z"})",
      R"({"kind":"AppInstance","region":"EU","message":"m","key":{"organization":"o","name":"i","cloudlet_key":)"
      R"({"organization":"op","name":"c1"}},"app_key":{"organization":"o","name":"a","version":"1"},)"
      R"("cloudlet_loc":{"latitude":1.5,"longitude":-2.25},"flavor":{"name":"f"},"state":"Ready",)"
      R"("ingress_url":"http://i.example","unique_id":"u","created_at":"2024-01-03T00:00:00Z",)"
      R"("updated_at":"2024-01-04T00:00:00Z"})",
  };
  // The same records are built in two forms: one object per line as the input, and one JSON array
  // as the expected state. The closing bracket is added in the final comparison.
  std::string lines, state = "[";
  for (const auto& r : records) {
    lines += r + "\n";
    state += (state.size() > 1 ? "," : "") + r;
  }
  ManifestReadOptions read;
  read.AllowCloudlets = true;
  auto seed = ParseManifest(lines, "seed.json", read);
  ASSERT_TRUE(seed) << seed.error().Message();
  EmulatorOptions o;
  o.Tokens = {"t"};
  o.InitialState = *seed;
  Emulator emu(o);
  ASSERT_FALSE(emu.Start());
  EXPECT_EQ(emu.State(), state + "]");
}

TEST(Seed, LoadAddsAllOrNothingAndResetGoesBackToTheSeed) {
  EmulatorOptions o;
  o.Tokens = {"t"};
  Emulator emu(o);
  ASSERT_FALSE(emu.Start());
  // No initial state was given, so this holds the default cloudlets, among them the Munich that
  // both manifests below refer to.
  const std::string initial = emu.State();
  ManifestReadOptions read;
  read.AllowCloudlets = true;

  // An instance whose app is missing refuses the whole load, its app's record too.
  auto bad = ParseManifest(
      "kind: App\nregion: EU\nkey: {organization: o, name: a, version: '1'}\n---\n"
      "kind: AppInstance\nregion: EU\nkey: {organization: o, name: i, cloudlet_key: {organization: MarveskOP, name: "
      "Munich}}\napp_key: {organization: o, name: b, version: '1'}\n",
      "more.yaml", read);
  ASSERT_TRUE(bad);
  Error err = emu.Load(*bad);
  const auto* problems = As<ManifestError>(err);
  ASSERT_NE(problems, nullptr) << err.Message();
  // Just one problem is expected: Munich exists, and only the app named b is missing, since the
  // manifest brings a.
  ASSERT_EQ(problems->Problems.size(), 1U);
  EXPECT_EQ(problems->Problems[0].String(), "more.yaml: line 5, column 1: app o/b version 1 not found in region EU");
  // App a was valid by itself, so an unchanged state shows that it was not kept either.
  EXPECT_EQ(emu.State(), initial);

  // Loaded in any order: the instance before its app.
  auto good = ParseManifest(
      "kind: AppInstance\nregion: EU\nkey: {organization: o, name: i, cloudlet_key: {organization: MarveskOP, name: "
      "Munich}}\napp_key: {organization: o, name: a, version: '1'}\n---\n"
      "kind: App\nregion: EU\nkey: {organization: o, name: a, version: '1'}\n",
      "more.yaml", read);
  ASSERT_TRUE(good);
  ASSERT_FALSE(emu.Load(*good));
  EXPECT_EQ(emu.AppKeys("EU").size(), 1U);
  EXPECT_EQ(emu.InstanceState("EU", {"o", "i", {"MarveskOP", "Munich"}}), "Creating");  // new, not yet polled
  ASSERT_FALSE(emu.Load(*good));  // again: the records replace themselves
  // A second instance here would mean that the repeated load had added a copy instead of replacing
  // the record with the same key.
  EXPECT_EQ(emu.InstanceKeys("EU").size(), 1U);

  // The loaded app and instance must be gone again, leaving the same text as right after the
  // start.
  ASSERT_FALSE(emu.Reset());
  EXPECT_EQ(emu.State(), initial);
}

}  // namespace
}  // namespace tolvane::emulator
