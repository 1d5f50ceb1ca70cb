// The JSON forms of the wire records: exact bytes written, and the reading rules.

#include "tolvane/v2/types.hpp"

#include "internal/json/json.hpp"
#include "internal/types_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

using internal::json::Marshal;
using internal::json::Unmarshal;

// Marshals a record for the exact comparisons and the round trips. A failed Marshal is recorded as
// a non-fatal failure and yields an empty string, so the missing text is never dereferenced and
// the caller's own check still runs.
template <typename T>
std::string Encode(const T& v) {
  auto text = Marshal(v);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text ? *text : std::string();
}

// Shared by the create and delete cases, so changing a value here changes the expected text of
// each of them.
AppKey DemoAppKey() {
  AppKey k;
  k.Organization = "kob2";
  k.Name = "edge-app-demo";
  k.Version = "1.0.0";
  return k;
}

// Sets both ends of the range to one port: Tcp(80) is written with port_range_max 80 and
// port_range_min 80.
SecurityRule Tcp(std::int64_t port) {
  SecurityRule r;
  r.PortRangeMax = port;
  r.PortRangeMin = port;
  r.Protocol = "tcp";
  r.RemoteCIDR = "0.0.0.0/0";
  return r;
}

// The fields left unset matter as much as those given: ServerlessConfig stays at its default and
// is still expected in the text, as an empty object. The round trip test reads this same record
// back.
NewAppInput DemoCreateApp() {
  NewAppInput in;
  in.Region = "EU";
  in.App.Key = DemoAppKey();
  in.App.Deployment = "kubernetes";
  in.App.ImageType = "ImageTypeDocker";
  in.App.ImagePath = "https://docker.io/library/nginx:latest";
  in.App.AllowServerless = true;
  in.App.DefaultFlavor.Name = "EU.small";
  // The list is written in this order, so port 80 has to come before 443 in the expected body.
  in.App.RequiredOutboundConnections = std::vector<SecurityRule>{Tcp(80), Tcp(443)};
  return in;
}

// The cloudlet location is left unset on purpose: it is expected on the wire as latitude 0 and
// longitude 0 rather than being dropped.
NewAppInstanceInput DemoCreateAppInstance() {
  NewAppInstanceInput in;
  in.Region = "EU";
  in.AppInst.Key.Organization = "kob2";
  in.AppInst.Key.Name = "app-instance-1";
  in.AppInst.Key.CloudletKey.Organization = "MarveskOP";
  in.AppInst.Key.CloudletKey.Name = "Munich";
  in.AppInst.AppKey = DemoAppKey();
  in.AppInst.Flavor.Name = "EU.small";
  return in;
}

// The encode function builds its record only when the loop reaches the case, and name labels a
// mismatch in the output.
struct WriteCase {
  const char* name;
  std::function<std::string()> encode;
  std::string want;
};

// Compares whole strings, so key order, spacing and the choice between omitting an empty field and
// writing it are all fixed here. For example, an empty app key is written with only its
// organization, while an empty instance key also keeps its name.
TEST(WireRecords, WrittenExactly) {
  const std::vector<WriteCase> cases = {
      {"CreateApp body", [] { return Encode(DemoCreateApp()); },
       R"({"region":"EU","app":{"key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},)"
       R"("deployment":"kubernetes","image_type":"ImageTypeDocker","image_path":)"
       R"("https://docker.io/library/nginx:latest",)"
       R"("allow_serverless":true,"defaultFlavor":{"name":"EU.small"},"serverless_config":{},)"
       R"("required_outbound_connections":[{"port_range_max":80,"port_range_min":80,"protocol":"tcp",)"
       R"("remote_cidr":"0.0.0.0/0"},{"port_range_max":443,"port_range_min":443,"protocol":"tcp",)"
       R"("remote_cidr":"0.0.0.0/0"}]}})"},
      {"CreateAppInstance body", [] { return Encode(DemoCreateAppInstance()); },
       R"({"region":"EU","appinst":{"key":{"organization":"kob2","name":"app-instance-1",)"
       R"("cloudlet_key":{"organization":"MarveskOP","name":"Munich"}},)"
       R"("app_key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},)"
       R"("cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":"EU.small"}}})"},
      {"DeleteApp body",
       [] {
         // A delete body carries just the region and the app's key; none of the flavor, serverless
         // or rule fields that a full App writes appear.
         DeleteAppInput in;
         in.Region = "EU";
         in.App.Key = DemoAppKey();
         return Encode(in);
       },
       R"({"region":"EU","app":{"key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"}}})"},
      {"ShowApps filter",
       [] {
         // The filter embeds a full App, so unset fields such as defaultFlavor show up as well,
         // and the rule list that was never set is written as null. Here app precedes region, the
         // reverse of the create body.
         AppFilter f;
         f.App.Key.Organization = "kob2";
         f.Region = "EU";
         return Encode(f);
       },
       R"({"app":{"key":{"organization":"kob2"},"defaultFlavor":{"name":""},"serverless_config":{},)"
       R"("required_outbound_connections":null},"region":"EU"})"},
      {"ShowAppInstances filter",
       [] {
         AppInstanceFilter f;
         f.AppInstance.Key.Organization = "kob2";
         f.Region = "EU";
         return Encode(f);
       },
       R"({"appinst":{"key":{"organization":"kob2","name":"","cloudlet_key":{"organization":"","name":""}},)"
       R"("app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":""}},)"
       R"("region":"EU"})"},
      {"empty App", [] { return Encode(App{}); },
       R"({"key":{"organization":""},"defaultFlavor":{"name":""},"serverless_config":{},)"
       R"("required_outbound_connections":null})"},
      {"empty AppInstance", [] { return Encode(AppInstance{}); },
       R"({"key":{"organization":"","name":"","cloudlet_key":{"organization":"","name":""}},)"
       R"("app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":""}})"},
      {"empty Cloudlet", [] { return Encode(Cloudlet{}); },
       R"({"key":{"organization":"","name":""},"location":{"latitude":0,"longitude":0},"flavor":{"name":""}})"},
      {"present empty rule list, message first, escaped text",
       [] {
         App a;
         a.Message = "a<b&c>\nz";
         a.RequiredOutboundConnections.emplace();
         return Encode(a);
       },
       R"({"message":"a\u003cb\u0026c\u003e\nz","key":{"organization":""},"defaultFlavor":{"name":""},)"
       R"("serverless_config":{},"required_outbound_connections":[]})"},
      {"Cloudlet with its optional fields and a ShowCloudlets filter",
       [] {
         // The cloudlet's own region and the filter's region are separate fields, so EU is
         // expected twice. The value 5 makes num_dynamic_ips appear; the empty Cloudlet above
         // omits it.
         CloudletFilter f;
         f.Cloudlet.Key = {"op1", "site1"};
         f.Cloudlet.NumDynamicIps = 5;
         f.Cloudlet.Location.Latitude = 52.5;
         f.Cloudlet.Region = "EU";
         f.Region = "EU";
         return Encode(f);
       },
       R"({"cloudlet":{"key":{"organization":"op1","name":"site1"},"location":{"latitude":52.5,"longitude":0},)"
       R"("num_dynamic_ips":5,"flavor":{"name":""},"region":"EU"},"region":"EU"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encode(), c.want) << c.name;
  }
}

TEST(WireRecords, ReadsKeysIgnoringCaseAndUnknownKeys) {
  // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE means the text was
  // read. The nested extra value must be skipped whole, its inner null included, for the keys
  // after it to be read.
  App a;
  ASSERT_FALSE(Unmarshal(R"({"Message":"x","KEY":{"organization":"o"},"extra":{"deep":[1,2,{"z":null}]},)"
                         R"("DefaultFlavor":{"NAME":"f"}})",
                         a));
  EXPECT_EQ(a.Message, "x");
  EXPECT_EQ(a.GetMessage(), "x");
  EXPECT_EQ(a.Key.Organization, "o");
  EXPECT_EQ(a.DefaultFlavor.Name, "f");
}

// Equality covers the whole record, so a field that is written but not read back, or the reverse,
// fails here. Defaults written as {} or 0 must also come back as defaults.
TEST(WireRecords, RoundTripsAWholeRecord) {
  const NewAppInput in = DemoCreateApp();
  NewAppInput back;
  ASSERT_FALSE(Unmarshal(Encode(in), back));
  EXPECT_EQ(back, in);

  const NewAppInstanceInput inst = DemoCreateAppInstance();
  NewAppInstanceInput instBack;
  ASSERT_FALSE(Unmarshal(Encode(inst), instBack));
  EXPECT_EQ(instBack, inst);
}

TEST(WireRecords, NullLeavesScalarsAndRecordsAndMakesListsAbsent) {
  App a;
  ASSERT_FALSE(Unmarshal(R"({"deployment":null,"allow_serverless":null,"key":null,"required_outbound_connections":null})",
                         a));
  EXPECT_EQ(a, App{});
  EXPECT_FALSE(a.RequiredOutboundConnections.has_value());

  // Reads into the same record, taking the list from absent to present but empty, the distinction
  // that the writer keeps as null and [].
  ASSERT_FALSE(Unmarshal(R"({"required_outbound_connections":[]})", a));
  ASSERT_TRUE(a.RequiredOutboundConnections.has_value());
  EXPECT_TRUE(a.RequiredOutboundConnections->empty());
}

TEST(WireRecords, WrongTypesFail) {
  // Integers must be plain and in range: 1e3 is refused although its value is whole, and
  // 3000000000 is above the signed 32-bit maximum of 2147483647. A string or a list where an
  // object belongs also fails.
  const std::vector<std::string> cloudlets = {
      R"({"num_dynamic_ips":1.5})",
      R"({"num_dynamic_ips":3000000000})",
      R"({"num_dynamic_ips":1e3})",
      R"({"num_dynamic_ips":"5"})",
      R"({"key":"op1"})",
      R"({"location":[]})",
  };
  for (const auto& json : cloudlets) {
    Cloudlet c;
    EXPECT_TRUE(Unmarshal(json, c)) << json;
  }
  // An error inside a list element or a nested record fails the whole read. The ram value is one
  // more than the largest signed 64-bit integer.
  const std::vector<std::string> apps = {
      R"({"required_outbound_connections":[{"port_range_max":"80"}]})",
      R"({"required_outbound_connections":{}})",
      R"({"allow_serverless":1})",
      R"({"serverless_config":{"ram":9223372036854775808}})",
  };
  for (const auto& json : apps) {
    App a;
    EXPECT_TRUE(Unmarshal(json, a)) << json;
  }
  // The 64-bit range itself is fine.
  App a;
  ASSERT_FALSE(Unmarshal(R"({"serverless_config":{"ram":-9223372036854775808,"vcpus":9223372036854775807}})", a));
  EXPECT_EQ(a.ServerlessConfig.VCPUs, INT64_MAX);
  EXPECT_EQ(a.ServerlessConfig.RAM, INT64_MIN);
}

TEST(WireRecords, ManifestTimeStamp) {
  CloudletManifest m;
  ASSERT_FALSE(Unmarshal(R"({"manifest":"apiVersion: v1","last_modified":"2024-01-02T03:04:05.123456789+01:00"})", m));
  EXPECT_EQ(m.Manifest, "apiVersion: v1");
  // 03:04:05 at +01:00 is 02:04:05 UTC, which gives 1704161045; the offset is kept apart, as 3600
  // seconds.
  EXPECT_EQ(m.LastModified.Unix(), 1704161045);
  EXPECT_EQ(m.LastModified.Nanosecond(), 123456789);
  EXPECT_EQ(m.LastModified.Offset(), 3600);

  CloudletManifest absent;
  ASSERT_FALSE(Unmarshal(R"({"last_modified":null})", absent));
  EXPECT_TRUE(absent.LastModified.IsZero());

  // Unlike null, an empty string is an error. So are a date without a time, a space in place of
  // the T, and a bare number.
  for (const char* bad : {R"({"last_modified":""})", R"({"last_modified":"2024-01-02"})",
                          R"({"last_modified":"2024-01-02 03:04:05Z"})", R"({"last_modified":1704161045})"}) {
    CloudletManifest failed;
    EXPECT_TRUE(Unmarshal(bad, failed)) << bad;
  }
}

TEST(WireRecords, UsageHoldsGenericValues) {
  CloudletResourceUsage u;
  ASSERT_FALSE(Unmarshal(R"({"cloudlet_key":{"organization":"op1","name":"site1"},"region":"EU",)"
                         R"("usage":{"cpu":2,"ram":1.5,"name":"x","gpu":null,"ok":true,"disks":[1,"a"],)"
                         R"("nested":{"b":{"c":[]}}}})",
                         u));
  EXPECT_EQ(u.CloudletKey, (CloudletKey{"op1", "site1"}));
  ASSERT_TRUE(u.Usage.has_value());
  // Numbers are held as doubles, so the JSON integer 2 equals 2.0. A null inside the object stays
  // as an entry, unlike a null for usage itself.
  const std::map<std::string, Value> want = {
      {"cpu", 2.0},
      {"ram", 1.5},
      {"name", "x"},
      {"gpu", nullptr},
      {"ok", true},
      {"disks", Value::Array{1.0, "a"}},
      {"nested", Value::Object{{"b", Value::Object{{"c", Value::Array{}}}}}},
  };
  EXPECT_EQ(*u.Usage, want);
  // AsNumber gives a pointer, so it is checked before the next line dereferences it.
  ASSERT_NE(u.Usage->at("cpu").AsNumber(), nullptr);
  EXPECT_EQ(*u.Usage->at("cpu").AsNumber(), 2.0);

  // Absent and null usage differ from an empty object.
  CloudletResourceUsage none;
  ASSERT_FALSE(Unmarshal(R"({"usage":null})", none));
  EXPECT_FALSE(none.Usage.has_value());
  CloudletResourceUsage empty;
  ASSERT_FALSE(Unmarshal(R"({"usage":{}})", empty));
  ASSERT_TRUE(empty.Usage.has_value());
  EXPECT_TRUE(empty.Usage->empty());
  CloudletResourceUsage wrong;
  EXPECT_TRUE(Unmarshal(R"({"usage":[]})", wrong));
}

}  // namespace
}  // namespace tolvane
