// The emulator's wire format: the writer's exact bytes (always-written keys,
// escaping, numbers), the demonstration's bodies read and written back, and
// the readers' refusal of what a client must not send.

#include "emulator/wire_app.hpp"
#include "emulator/wire_app_instance.hpp"
#include "emulator/wire_bodies.hpp"
#include "emulator/wire_cloudlet.hpp"
#include "emulator/wire_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::emulator::wire {
namespace {

// Checks the wire format in both directions. The writer tests compare exact output through encode,
// AppendQuoted and AppendDouble, so a change in key order, escaping or number form shows up as a
// failure. The reader tests feed whole request bodies to the public readers, where an empty text
// means success and other text is the refusal. For the create and instance bodies the record read
// is written again and must match its source text.
template <typename T, typename F>
std::string encode(const T& record, F&& write) {
  JsonOut out;
  write(out, record);
  return out.Take();
}

// Default records show which keys survive when nothing is set: nested keys, locations and flavors
// stay, while empty texts and zero counts vanish.
TEST(WireWriter, EmptyRecordsKeepTheirAlwaysWrittenKeys) {
  EXPECT_EQ(encode(App{}, WriteApp), R"({"key":{"organization":""},"defaultFlavor":{"name":""},"serverless_config":{},)"
                                     R"("required_outbound_connections":null})");
  EXPECT_EQ(encode(AppInstance{}, WriteAppInstance),
            R"({"key":{"organization":"","name":"","cloudlet_key":{"organization":"","name":""}},)"
            R"("app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":""}})");
  EXPECT_EQ(encode(Cloudlet{}, WriteCloudlet),
            R"({"key":{"organization":"","name":""},"location":{"latitude":0,"longitude":0},"flavor":{"name":""}})");
  // An engaged but empty optional must come out as [], where the default App above gives null; the
  // two states must not merge.
  App withEmptyRules;
  withEmptyRules.RequiredOutboundConnections.emplace();
  EXPECT_NE(encode(withEmptyRules, WriteApp).find(R"("required_outbound_connections":[])"), std::string::npos);
}

// The expected texts include the surrounding quotes, because AppendQuoted writes them itself.
TEST(WireWriter, EscapesTextAsTheClientExpects) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b&c>", R"("a\u003cb\u0026c\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {"M\xC3\xBCnchen \xE2\x82\xAC", "\"M\xC3\xBCnchen \xE2\x82\xAC\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},                          // a stray byte and a truncated sequence
      {"\xC0\xAF\xED\xA0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // overlong form, surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The rows sit on both sides of the two limits where the form changes.
TEST(WireWriter, WritesShortestNumbersWithTheExponentRules) {
  struct Case {
    double in;
    const char* want;
  };
  // 1e-6 is the smallest magnitude written without an exponent, and 1e21 is the first large one
  // that gets it. For 1e-7 to_chars gives "1e-07", and the leading zero of the exponent is
  // dropped. The sum 0.1 + 0.2 is not the double nearest to 0.3, so its shortest exact form needs
  // 17 digits.
  const Case cases[] = {
      {0, "0"},
      {52.5, "52.5"},
      {-9.1393, "-9.1393"},
      {48.1351, "48.1351"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1.5e300, "1.5e+300"},
      {-2.5e-10, "-2.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The create body the demonstration sends; reading it and writing the app
// back must give the same text, which checks the reader and the writer
// against each other and against the wire form.
constexpr const char* kCreateAppApp =
    R"({"key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},"deployment":"kubernetes",)"
    R"("image_type":"ImageTypeDocker","image_path":"https://registry.invalid/library/nginx:latest",)"
    R"("allow_serverless":true,"defaultFlavor":{"name":"EU.small"},"serverless_config":{},)"
    R"("required_outbound_connections":[{"port_range_max":80,"port_range_min":80,"protocol":"tcp",)"
    R"("remote_cidr":"0.0.0.0/0"},{"port_range_max":443,"port_range_min":443,"protocol":"tcp",)"
    R"("remote_cidr":"0.0.0.0/0"}]})";

TEST(WireReader, ReadsTheDemonstrationBodiesBack) {
  AppRequest create;
  // ASSERT ends the test on a refusal, since the checks below rely on the record having been read.
  ASSERT_EQ(ReadAppRequest(std::string(R"({"region":"EU","app":)") + kCreateAppApp + "}", create), "");
  EXPECT_EQ(create.Region, "EU");
  // The whole text is compared, so the constant must keep the writer's key order and compact
  // spacing.
  EXPECT_EQ(encode(create.App, WriteApp), kCreateAppApp);

  // The region comes after the app here, which shows that the order of members does not matter.
  AppRequest filter;
  ASSERT_EQ(ReadAppRequest(R"({"app":{"key":{"organization":"kob2"},"defaultFlavor":{"name":""},)"
                           R"("serverless_config":{},"required_outbound_connections":null},"region":"EU"})",
                           filter),
            "");
  EXPECT_EQ(filter.App.Key.Organization, "kob2");
  // A null list stays absent rather than becoming an empty one.
  EXPECT_FALSE(filter.App.RequiredOutboundConnections.has_value());

  AppInstanceRequest inst;
  // The zero coordinates have to appear in this text because the writer puts them out; the state
  // and the other optional texts are missing because they are empty.
  const std::string instJSON =
      R"({"key":{"organization":"kob2","name":"app-instance-1","cloudlet_key":{"organization":"MarveskOP",)"
      R"("name":"Munich"}},"app_key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},)"
      R"("cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":"EU.small"}})";
  ASSERT_EQ(ReadAppInstanceRequest(R"({"region":"EU","appinst":)" + instJSON + "}", inst), "");
  EXPECT_EQ(encode(inst.AppInst, WriteAppInstance), instJSON);

  // A deletion body carries just the key below "appinst", and the nested cloudlet key must arrive
  // with it.
  AppInstanceKeyRequest del;
  ASSERT_EQ(ReadDeleteAppInstance(R"({"region":"EU","appinst":{"key":{"organization":"kob2","name":"i",)"
                                  R"("cloudlet_key":{"organization":"MarveskOP","name":"Munich"}}}})",
                                  del),
            "");
  EXPECT_EQ(del.Key.CloudletKey.Name, "Munich");

  // A filter is a full record with most fields empty, so the empty flavor name must be accepted.
  CloudletRequest cloudlet;
  ASSERT_EQ(ReadCloudletRequest(R"({"cloudlet":{"key":{"organization":"MarveskOP","name":"Munich"},)"
                                R"("location":{"latitude":0,"longitude":0},"flavor":{"name":""}},"region":"EU"})",
                                cloudlet),
            "");
  EXPECT_EQ(cloudlet.Cloudlet.Key.Name, "Munich");
}

// The table runs against ReadAppRequest; the checks after it cover rules that belong to other
// readers.
TEST(WireReader, RefusesWhatAClientMustNotSend) {
  struct Case {
    const char* body;
    const char* reason;  // a piece of the refusal
  };
  // A null body is refused although a null member is accepted. A missing region and an empty one
  // give the same reason, since the check looks only at the text that was read. 80.5 and 1e3 fail
  // for their spelling, and 9223372036854775808 is one above the largest int64_t. The misspelt
  // keys show that the reason carries the full path, down to "app.key.nmae".
  const Case cases[] = {
      {"", "malformed JSON"},
      {"{\"region\":\"EU\"", "malformed JSON"},
      {"{\"region\":\"EU\"} {}", "malformed JSON"},
      {"[]", "must be a JSON object"},
      {"null", "must be a JSON object"},
      {R"({"app":{}})", "\"region\" is required"},
      {R"({"region":"","app":{}})", "\"region\" is required"},
      {R"({"region":5,"app":{}})", "field \"region\": expected a string, got a number"},
      {R"({"region":"EU","app":[]})", "field \"app\": expected an object, got an array"},
      {R"({"region":"EU","app":{"allow_serverless":"true"}})", "expected a boolean"},
      {R"({"region":"EU","app":{"required_outbound_connections":[{"port_range_max":"80"}]}})",
       "field \"app.required_outbound_connections[0].port_range_max\": expected an integer, got a string"},
      {R"({"region":"EU","app":{"required_outbound_connections":[{"port_range_max":80.5}]}})", "fraction"},
      {R"({"region":"EU","app":{"required_outbound_connections":[{"port_range_max":1e3}]}})", "fraction"},
      {R"({"region":"EU","app":{"required_outbound_connections":[{"port_range_max":9223372036854775808}]}})",
       "out of range"},
      {R"({"region":"EU","app":{"required_outbound_connections":{}}})", "expected an array"},
      {R"({"region":"EU","app":{"default_flavor":{"name":"x"}}})", "unknown field \"app.default_flavor\""},
      {R"({"region":"EU","app":{"key":{"organization":"o","nmae":"x"}}})", "unknown field \"app.key.nmae\""},
      {"{\"region\":\"E\xFFU\"}", "malformed JSON"},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    // A new request for each case keeps a region read from an earlier body from satisfying the
    // region check.
    AppRequest out;
    const std::string reason = ReadAppRequest(c.body, out);
    // Only a piece of the reason is compared, so the parser's own wording after "malformed JSON"
    // can vary; a failure prints the body and the full reason.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.body << " -> " << reason;
  }
  CloudletRequest cloudlet;
  // 3000000000 passes the 64-bit read and is refused by the 32-bit range check after it.
  EXPECT_NE(ReadCloudletRequest(R"({"region":"EU","cloudlet":{"num_dynamic_ips":3000000000}})", cloudlet)
                .find("out of range"),
            std::string::npos);
  LoginRequest login;
  // A number is not turned into text, even for a field that would hold its digits.
  EXPECT_NE(ReadLogin(R"({"username":"u","password":1})", login).find("expected a string"), std::string::npos);
  // A deletion names its record by the key alone, in a region.
  AppKeyRequest deleteApp;
  // The region is present and the empty key is accepted, so "deployment" is the only ground for
  // refusal.
  EXPECT_NE(ReadDeleteApp(R"({"region":"EU","app":{"key":{},"deployment":"x"}})", deleteApp)
                .find("unknown field \"app.deployment\""),
            std::string::npos);
  AppInstanceKeyRequest deleteInstance;
  // The record itself is accepted here, so the refusal comes from the region check that follows
  // the walk.
  EXPECT_NE(ReadDeleteAppInstance(R"({"appinst":{"key":{}}})", deleteInstance).find("\"region\" is required"),
            std::string::npos);
}

// Nulls are tried for an object, a text, a boolean and an item of a list.
TEST(WireReader, NullLeavesFieldsEmpty) {
  AppRequest out;
  ASSERT_EQ(ReadAppRequest(R"({"region":"EU","app":{"key":null,"deployment":null,"allow_serverless":null,)"
                           R"("required_outbound_connections":[null]}})",
                           out),
            "");
  EXPECT_EQ(out.App.Key.Organization, "");
  // Without this the dereference below would read an absent list.
  ASSERT_TRUE(out.App.RequiredOutboundConnections.has_value());
  // A null among the connections counts as one empty entry, whereas readStrings refuses a null
  // item.
  EXPECT_EQ(out.App.RequiredOutboundConnections->size(), 1u);
}

}  // namespace
}  // namespace tolvane::emulator::wire
