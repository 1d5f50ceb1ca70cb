// The manifest reader: the JSON and YAML forms it takes, the problems it
// reports (each with its place, all of them), the typing of YAML scalars by
// the field tables, files and directories within their bounds, and the checks
// of a whole manifest.

#include "tolvane/v2/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tolvane/v2/json.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tolvane::App;
using tolvane::AppInstance;
using tolvane::Manifest;
using tolvane::ManifestError;
using tolvane::ManifestKind;
using tolvane::ManifestReadOptions;
namespace fs = std::filesystem;

// The problems of a manifest that failed, as "FILE:LINE:COLUMN: message" lines.
std::vector<std::string> problemsOf(const tolvane::Result<Manifest>& m) {
  // A manifest that read well gives an empty list, so a case that should have failed shows up as a
  // mismatch in the caller's comparison, and error() is never asked of a success.
  std::vector<std::string> out;
  if (m) return out;
  const auto* e = tolvane::As<ManifestError>(m.error());
  // An error of another type becomes a line of its own, so the comparison fails with its message
  // in the output instead of on a null pointer.
  if (e == nullptr) return {"not a ManifestError: " + m.error().Message()};
  for (const auto& p : e->Problems) out.push_back(p.String());
  return out;
}

// DecodeJSON returns an error that is false when all went well, hence EXPECT_FALSE. The check does
// not stop the test: after a failed decode the caller still gets the App, as far as it was filled.
App decodedApp(const std::string& json) {
  App a;
  EXPECT_FALSE(tolvane::DecodeJSON(json, a)) << json;
  return a;
}

// The expected app for both the JSON and the YAML test. It must start with '{' and carry no
// "kind", because the JSON test cuts off the first character to put the kind in front.
const std::string kWebJSON =
    R"({"key":{"organization":"kob2","name":"web","version":"1.0"},"image_path":"nginx:1.25",)"
    R"("deployment":"kubernetes","serverless_config":{"ram":512},"allow_serverless":true,)"
    R"("required_outbound_connections":[{"port_range_max":443,"port_range_min":443,"protocol":"tcp"}]})";

TEST(ManifestReadTest, JSONFormsGiveWhatDecodeJSONGives) {
  const App want = decodedApp(kWebJSON);
  // substr(1) drops the opening brace, so the members of kWebJSON follow "kind" in one object.
  const std::string record = R"({"kind":"App",)" + kWebJSON.substr(1);
  const std::string other = R"({"kind":"App","region":"US","key":{"organization":"kob2","name":"api","version":"2"}})";
  // The same record alone, in an array, on lines of its own, and with the next record following
  // straight after the brace. The first form holds one record, which is why the checks of a second
  // one below are conditional.
  for (const std::string& text :
       {record, "[" + record + "," + other + "]", record + "\n" + other + "\n", record + other}) {
    auto m = tolvane::ParseManifest(text, "apps.json");
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_GE(m->Records.size(), 1U);
    const auto& r = m->Records[0];
    EXPECT_EQ(r.Kind, ManifestKind::kApp);
    EXPECT_EQ(r.App, want);
    EXPECT_EQ(r.Region, "");
    // A record's place is its opening brace: column 1 when it starts the text, column 2 when the
    // '[' of an array comes first.
    EXPECT_EQ(r.Where.String(), "apps.json: line 1, column " + std::string(text[0] == '[' ? "2" : "1"));
    // Fields lists what the text set, in the order of the text. Nested objects appear as dotted
    // paths to their leaves, a list counts as one field whatever it holds, and "kind" is not among
    // them.
    EXPECT_THAT(r.Fields, ElementsAre("key.organization", "key.name", "key.version", "image_path", "deployment",
                                      "serverless_config.ram", "allow_serverless", "required_outbound_connections"));
    if (m->Records.size() > 1) {
      EXPECT_EQ(m->Records[1].Region, "US");
      EXPECT_EQ(m->Records[1].App.Key.Name, "api");
    }
  }
}

// The plain 1.0 must arrive as the text "1.0" and the plain 512 as a number. Both follow from the
// comparison with the app decoded from JSON, where the version is quoted and the ram is not.
TEST(ManifestReadTest, YAMLScalarsAreTypedByTheirFields) {
  const std::string yaml =
      "# the web tier\n"
      "kind: App\n"
      "key: {organization: kob2, name: web, version: 1.0}\n"
      "image_path: nginx:1.25\n"
      "deployment: kubernetes\n"
      "allow_serverless: true\n"
      "serverless_config:\n"
      "  ram: 512\n"
      "required_outbound_connections:\n"
      "  - {port_range_max: 443, port_range_min: 443, protocol: tcp}\n"
      "---\n"
      "---\n"
      "- kind: AppInstance\n"
      "  region: EU\n"
      "  key: {organization: kob2, name: true, cloudlet_key: {organization: MarveskOP, name: Munich}}\n"
      "  app_key: {organization: kob2, name: web, version: '1.0'}\n"
      "  flavor: {name: null}\n";
  auto m = tolvane::ParseManifest(yaml, "web.yaml");
  ASSERT_TRUE(m) << m.error().Message();
  // The two "---" lines in a row enclose an empty document, which adds no record. The document
  // after it is a sequence, whose one item is the second record.
  ASSERT_EQ(m->Records.size(), 2U);
  EXPECT_EQ(m->Records[0].App, decodedApp(kWebJSON));
  EXPECT_EQ(m->Records[0].Where.String(), "web.yaml: line 2, column 1");
  const auto& inst = m->Records[1];
  EXPECT_EQ(inst.Kind, ManifestKind::kAppInstance);
  EXPECT_EQ(inst.Region, "EU");
  EXPECT_EQ(inst.AppInstance.Key.Name, "true");  // a text field takes a plain scalar as its text
  EXPECT_EQ(inst.AppInstance.AppKey.Version, "1.0");
  EXPECT_EQ(inst.Where.String(), "web.yaml: line 13, column 3");
  // A null sets nothing.
  EXPECT_THAT(inst.Fields,
              ElementsAre("key.organization", "key.name", "key.cloudlet_key.organization", "key.cloudlet_key.name",
                          "app_key.organization", "app_key.name", "app_key.version"));
}

// Keys match whatever their case, at the top and inside "key", but Fields gives them in the
// spelling of the field table: "Image_Path" comes back as "image_path".
TEST(ManifestReadTest, KeysKnownToTheReadingRulesAreAccepted) {
  auto m = tolvane::ParseManifest(
      R"({"kind":"App","Key":{"Organization":"kob2","NAME":"web","version":"1"},"Image_Path":"x"})", "a.json");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Records[0].App.ImagePath, "x");
  EXPECT_THAT(m->Records[0].Fields, ElementsAre("key.organization", "key.name", "key.version", "image_path"));
}

// Each input is one file that fails; every problem is expected, in order.
TEST(ManifestReadTest, ProblemsAreNamedWithTheirPlaces) {
  // The members of a complete app without the braces, so that a case can append its own. They are
  // 64 characters long: after '{' and the comma that follows, an added key starts at column 67,
  // the figure several cases expect.
  const std::string app = R"("kind":"App","key":{"organization":"o","name":"n","version":"1"})";
  // The name stands at the head of each expected message, so it must agree with the file named in
  // problems.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> problems;
  };
  // An unknown or repeated key is placed at the key, a value of the wrong type at the value, and
  // missing fields at the start of their record. Problems of content add up, but a syntax error
  // stands alone: in the truncated a.json the number given for "name" goes unmentioned. A record
  // whose kind is refused is not also blamed for its missing keys. Control characters in a key are
  // printed as escapes, so the last expected text holds a literal \x1b.
  const std::vector<Case> cases = {
      {"a.json",
       "{" + app + ",\"imagepath\":\"foo\"}",
       {R"(a.json: line 1, column 67: json: unknown key "imagepath"; did you mean "image_path"?)"}},
      {"a.json",
       R"({"kind":"App","key":{"organisation":"o","name":"n","version":"1"}})",
       {R"(a.json: line 1, column 22: json: unknown key "organisation" in "key"; did you mean "organization"?)"}},
      {"a.json",
       "{" + app + ",\n\"image_path\":\"a\",\n  \"Image_Path\":\"b\"}",
       {R"(a.json: line 3, column 3: json: duplicate key "Image_Path" (the same field as "image_path"): first given at line 2, column 1)"}},
      {"a.yaml",
       "kind: App\nkey: {organization: o, name: n, name: m, version: 1}\n",
       {R"(a.yaml: line 2, column 33: yaml: duplicate key "name": first given at line 2, column 24)"}},
      {"a.yaml",
       "kind: App\nkey: {organization: o, name: n, version: 1}\nserverless_config: {ram: \"512\"}\n"
       "allow_serverless: 'true'\n",
       {R"(a.yaml: line 3, column 26: yaml: cannot decode the quoted scalar "512" into int64 for field "serverless_config.ram")",
        R"(a.yaml: line 4, column 19: yaml: cannot decode the quoted scalar "true" into bool for field "allow_serverless")"}},
      {"a.yaml",
       "kind: App\nkey: {organization: o, name: n, version: 1}\nallow_serverless: yes\n"
       "serverless_config: {ram: 1.5, vcpus: 99999999999999999999}\n",
       {R"(a.yaml: line 3, column 19: yaml: cannot decode the scalar "yes" into bool for field "allow_serverless")",
        R"(a.yaml: line 4, column 26: yaml: cannot decode number 1.5 into int64 for field "serverless_config.ram")",
        R"(a.yaml: line 4, column 38: yaml: cannot decode number 99999999999999999999 into int64 for field "serverless_config.vcpus")"}},
      {"a.json",
       "{" + app + R"(,"serverless_config":{"ram":"512"},"key2":1,"image_path":7})",
       {R"(a.json: line 1, column 94: json: cannot decode string into int64 for field "serverless_config.ram")",
        R"(a.json: line 1, column 101: json: unknown key "key2"; did you mean "key"?)",
        R"(a.json: line 1, column 123: json: cannot decode number into string for field "image_path")"}},
      {"a.json",
       R"({"key":{"organization":"o","name":"n","version":"1"}})",
       {R"(a.json: line 1, column 1: the record has no "kind" (App or AppInstance))"}},
      {"a.json",
       R"([{"kind":"Cloudlet","key":{}}, {"kind":"app"}, 3])",
       {R"(a.json: line 1, column 10: "kind" must be App or AppInstance, not "Cloudlet")",
        R"(a.json: line 1, column 40: "kind" must be App or AppInstance, not "app")",
        R"(a.json: line 1, column 48: a record is a map of keys, not a single value)"}},
      {"a.json",
       "{" + app + "}\n{" + app + "}\n",
       {R"(a.json: line 2, column 1: the App "o/n/1" is given twice; first at a.json: line 1, column 1)"}},
      {"a.json",
       "{" + app + "}\n{\"kind\":\"App\",\n \"key\":{\"name\":1}\n",
       {"a.json: line 4, column 1: json: invalid JSON: the text ends where ',' or '}' should follow"}},
      {"a.json",
       "{\"kind\":\"App\" \"key\":{}}",
       {"a.json: line 1, column 15: json: invalid JSON: expected ',' or '}'"}},
      {"a.yaml",
       "kind: App\nkey: [1, 2\n",
       {"a.yaml: line 3, column 1: yaml: invalid YAML: end of sequence flow not found"}},
      {"a.yaml",
       "kind: AppInstance\nkey: {organization: o, name: i, cloudlet_key: {organization: c}}\n"
       "app_key: {organization: o, name: n}\n",
       {R"(a.yaml: line 1, column 1: the AppInstance record has no "key.cloudlet_key.name", "app_key.version")"}},
      {"a.json",
       std::string(600, '[') + std::string(600, ']'),
       {"a.json: line 1, column 513: json: invalid JSON: nested deeper than 512 levels"}},
      // yaml-cpp alone reads empty documents without end after a flow map and a comma.
      {"a.yaml",
       "{kind: App, key: {organization: o, name: n, version: 1}},\n",
       {"a.yaml: line 1, column 57: yaml: invalid YAML: the YAML parser stopped advancing here"}},
      {"a.yaml",
       "kind: App\n\x1b[31mkey\x1b[0m: 1\n",
       {R"(a.yaml: line 2, column 1: yaml: unknown key "\x1b[31mkey\x1b[0m")"}},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch. The input is
    // printed because many cases share a file name.
    EXPECT_EQ(problemsOf(tolvane::ParseManifest(c.text, c.name)), c.problems) << c.text;
  }
}

TEST(ManifestReadTest, AKindGivenByTheCallerAndCloudletsWhenAsked) {
  ManifestReadOptions opts;
  // The caller's kind fills in for a record that names none, as the first one here, and a record
  // may still repeat it, as the second does.
  opts.Kind = ManifestKind::kApp;
  auto m = tolvane::ParseManifest(R"([{"key":{"organization":"o","name":"a","version":"1"}},)"
                                  R"({"kind":"App","key":{"organization":"o","name":"b","version":"1"}}])",
                                  "-", opts);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Records.size(), 2U);
  // A record of another kind is refused at the value of "kind", and its missing key is not
  // reported on top of that.
  EXPECT_THAT(problemsOf(tolvane::ParseManifest(R"({"kind":"AppInstance"})", "x", opts)),
              ElementsAre(R"(x: line 1, column 9: "kind" is "AppInstance", but only App records are taken here)"));

  ManifestReadOptions seed;
  // Without this option the kind Cloudlet is refused, as the list of cases above expects.
  seed.AllowCloudlets = true;
  // "manifest" is a block scalar: its text looks like YAML but is kept as a string, with the one
  // line end that '|' preserves. The inner "usage" map is free-form, and its quoted '4' is there
  // to be told from the plain 4.
  const std::string cloudlet =
      "kind: Cloudlet\nkey: {organization: MarveskOP, name: Oslo}\nregion: NO\nnum_dynamic_ips: 10\n"
      "manifest: |\n  kind: CloudletManifest\nusage:\n  cloudlet_key: {organization: MarveskOP, name: Oslo}\n"
      "  usage: {cpu: 4, memory: 16Gi, gpu: false, quoted: '4'}\n";
  auto c = tolvane::ParseManifest(cloudlet, "seed.yaml", seed);
  ASSERT_TRUE(c) << c.error().Message();
  const auto& r = c->Records.at(0);
  EXPECT_EQ(r.Kind, ManifestKind::kCloudlet);
  EXPECT_EQ(r.Region, "NO");
  EXPECT_EQ(r.Cloudlet.NumDynamicIps, 10);
  EXPECT_EQ(r.CloudletManifest, "kind: CloudletManifest\n");
  // Both levels are optional, and the next line dereferences them, so the test has to stop here if
  // either is unset.
  ASSERT_TRUE(r.Usage && r.Usage->Usage);
  auto usage = tolvane::EncodeJSON(tolvane::Value(*r.Usage->Usage));
  ASSERT_TRUE(usage);
  // In the free-form map a scalar's look decides its type: 4 is a number, false a bool, 16Gi a
  // string, and the quoted 4 stays a string. The keys come out sorted, not in the order of the
  // file.
  EXPECT_EQ(*usage, R"({"cpu":4,"gpu":false,"memory":"16Gi","quoted":"4"})");
  // 3000000000 would fit an int64 but lies above the int32 maximum of 2147483647, so the range
  // checked is that of the field itself.
  EXPECT_THAT(
      problemsOf(tolvane::ParseManifest("kind: Cloudlet\nkey: {organization: o, name: n}\n"
                                        "num_dynamic_ips: 3000000000\n",
                                        "seed.yaml", seed)),
      ElementsAre(
          R"(seed.yaml: line 3, column 18: yaml: cannot decode number 3000000000 into int32 for field "num_dynamic_ips")"));
}

TEST(ManifestReadTest, FilesOfMoreValuesThanTheBoundAreRefused) {
  // Each further line is a list of ten aliases to the line before, so a1 stands for 100 scalars
  // and a8 for 10^9, from about 500 bytes of text. The bound therefore has to count what the
  // aliases stand for, not the nodes written.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) yaml += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    yaml += "]\n";
  }
  ManifestReadOptions opts;
  opts.MaxValues = 1 << 20;
  auto problems = problemsOf(tolvane::ParseManifest(yaml, "bomb.yaml", opts));
  // Names such as a0 are no manifest keys either, yet the bound is the one problem reported: the
  // file is given up before its keys are checked.
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_THAT(problems[0], HasSubstr("yaml: invalid YAML: more values than a manifest file may hold"));
  // JSON has the same bound.
  opts.MaxValues = 3;
  EXPECT_THAT(
      problemsOf(tolvane::ParseManifest("[1, 2, 3]", "many.json", opts)),
      ElementsAre("many.json: line 1, column 8: json: invalid JSON: more values than a manifest file may hold"));
}

class ManifestFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the six X characters, so the template needs to be a
    // string of its own that can be modified.
    std::string t = (fs::temp_directory_path() / "manifest-test-XXXXXX").string();
    dir_ = fs::path(mkdtemp(t.data()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes the parent directories as needed, so a name may hold a path such as "sub/c.yml". The
  // stream is a temporary that is flushed and closed at the end of its statement, before the
  // caller gets the path to read.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  static std::string app(const std::string& name) {
    return R"({"kind":"App","key":{"organization":"o","name":")" + name + R"(","version":"1"}})";
  }
  // Pairs each app's name with the bare file name it came from, which keeps the random temporary
  // directory out of the expected values.
  static std::vector<std::string> names(const Manifest& m) {
    std::vector<std::string> out;
    for (const auto& r : m.Records) out.push_back(r.App.Key.Name + "@" + fs::path(r.Where.File).filename().string());
    return out;
  }

  fs::path dir_;
};

TEST_F(ManifestFilesTest, DirectoriesAreReadInNameOrderAndRecursivelyWhenAsked) {
  // b is written before a, so the expected order cannot come from the order of creation.
  write("b.yaml", "kind: App\nkey: {organization: o, name: b, version: 1}\n");
  write("a.json", app("a"));
  write("notes.txt", "not a manifest");
  write("sub/c.yml", "kind: App\nkey: {organization: o, name: c, version: 1}\n");
  // notes.txt would fail if it were read. Success shows that files with other extensions are
  // passed over in a directory, and sub/c.yml is left out without an error.
  auto flat = tolvane::ReadManifest({dir_.string()});
  ASSERT_TRUE(flat) << flat.error().Message();
  EXPECT_THAT(names(*flat), ElementsAre("a@a.json", "b@b.yaml"));
  ManifestReadOptions opts;
  opts.Recursive = true;
  auto deep = tolvane::ReadManifest({dir_.string()}, opts);
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_THAT(names(*deep), ElementsAre("a@a.json", "b@b.yaml", "c@c.yml"));
  // A file whose name says nothing is told by its first character.
  const std::string plain = write("plain", "kind: App\nkey: {organization: o, name: p, version: 1}\n");
  // Files named outright are read whatever their extension, in the order given. The line end and
  // space before the brace of plain2 show that leading blanks do not upset the choice of format.
  auto p = tolvane::ReadManifest({plain, write("plain2", "\n " + app("q"))});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_THAT(names(*p), ElementsAre("p@plain", "q@plain2"));
}

TEST_F(ManifestFilesTest, FilesThatCannotBeReadAreProblemsAndTheRestIsStillChecked) {
  // The record itself is valid and the padding is blank, so size is the sole reason to refuse this
  // file.
  const std::string big = write("big.json", app("x") + std::string(2000, ' '));
  write("empty/readme.txt", "");
  const std::string bad =
      write("bad.json", R"({"kind":"App","key":{"organization":"o","name":"n","version":"1"},"x":1})");
  ManifestReadOptions opts;
  opts.MaxFileBytes = 1024;
  const std::string missing = (dir_ / "missing.json").string();
  const std::string empty = (dir_ / "empty").string();
  // Problems follow the order of the arguments, and the bad key in the last file proves that the
  // earlier failures did not end the run. /dev/zero reports no size and never ends, so the limit
  // has to hold for the bytes actually read, or this call would not return.
  EXPECT_THAT(problemsOf(tolvane::ReadManifest({big, missing, empty, "/dev/zero", bad}, opts)),
              ElementsAre(big + ": larger than the 1024 bytes a manifest file may hold",
                          missing + ": cannot read it: No such file or directory",
                          empty + ": the directory holds no .json, .yaml or .yml file",
                          "/dev/zero: larger than the 1024 bytes a manifest file may hold",
                          bad + R"(: line 1, column 67: json: unknown key "x")"));
  // With directories turned off, one that is named becomes a problem instead of being listed.
  opts.Directories = false;
  EXPECT_THAT(problemsOf(tolvane::ReadManifest({dir_.string()}, opts)),
              ElementsAre(dir_.string() + ": is a directory, not a file"));
  // A stream has no path, so the name passed with it is used in places as it stands.
  std::istringstream in(app("s"));
  auto s = tolvane::ReadManifest(in, "<stdin>");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Records.at(0).Where.String(), "<stdin>: line 1, column 1");
}

TEST(ManifestCheckTest, RecordsBuiltInCodeAreCheckedAsReadOnesAre) {
  Manifest m;
  App a;
  a.Key = {"kob2", "web", "1.0"};
  m.Add(a);
  m.Add(a, "EU");
  EXPECT_FALSE(tolvane::CheckManifest(m));  // "" and "EU" differ while the region is unknown
  // Naming the region settles what "" means: the first record now counts as "EU" too, and its key
  // clashes with that of the second.
  const auto err = tolvane::CheckManifest(m, "EU");
  const auto* e = tolvane::As<ManifestError>(err);
  ASSERT_NE(e, nullptr);
  std::vector<std::string> got;
  for (const auto& p : e->Problems) got.push_back(p.String());
  // Records built in code have no file to point at, so they are named by their position, counted
  // from 1.
  EXPECT_THAT(got, ElementsAre(R"(record 2: the App "kob2/web/1.0" in region "EU" is given twice; first at record 1)"));
  // Takes the "EU" copy away, so that the duplicate cannot come up again and the incomplete
  // instance is what remains to be reported.
  m.Records.pop_back();
  AppInstance i;
  i.Key.Organization = "kob2";
  m.Add(i);
  // The missing fields of a record are gathered into one problem, in field order. The substring
  // covers the start of that list, as the instance lacks more than these two.
  EXPECT_THAT(tolvane::CheckManifest(m).Message(),
              HasSubstr(R"(the AppInstance record has no "key.name", "key.cloudlet_key.organization")"));
}

}  // namespace
