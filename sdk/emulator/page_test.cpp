// The state page in a real browser: headless Chromium loads it from the
// emulator binary, is given the token as a user types it, and shows an app
// and an instance created through the API; its screenshot is kept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "emulator/test_http.hpp"
#include "testing/chromium.hpp"
#include "testing/process.hpp"
#include "testing/programs.hpp"

namespace tolvane::emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tolvane::testing::Chromium;
using tolvane::testing::JSONString;
using namespace std::chrono_literals;

constexpr const char* kToken = "page-test-token";

std::string field(const std::string& json, const char* key) {
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  std::string_view v;
  if (parser.parse(json).get(e) || e[key].get(v)) return {};
  return std::string(v);
}

std::vector<unsigned char> base64(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // the padding decodes to zeros
  out.resize(size);
  return out;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browserPath_ = Chromium::Find();
    if (browserPath_.empty()) GTEST_SKIP() << "no chromium on PATH (scripts/setup installs it)";
    emulator_.emplace(VEXLO_EMULATOR_BINARY, kToken);
    ASSERT_NE(emulator_->URL, "") << emulator_->Process().Err();
    url_ = emulator_->URL;

    browser_.emplace(browserPath_, 1280, 900);
    ASSERT_EQ(browser_->StartError(), "");
    const auto targets = browser_->Call("Target.getTargets");
    ASSERT_TRUE(targets.OK) << targets.Error << browser_->Log();
    simdjson::dom::parser parser;
    simdjson::dom::element infos;
    ASSERT_FALSE(parser.parse(targets.Result)["targetInfos"].get(infos));
    std::string page;
    for (auto t : infos.get_array()) {
      if (std::string_view(t["type"]) == "page") page = std::string(std::string_view(t["targetId"]));
    }
    ASSERT_FALSE(page.empty()) << targets.Result;
    const auto attached = browser_->Call("Target.attachToTarget",
                                         fmt::format(R"({{"targetId":{},"flatten":true}})", JSONString(page)));
    ASSERT_TRUE(attached.OK) << attached.Error;
    session_ = field(attached.Result, "sessionId");
    for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"}) {
      ASSERT_TRUE(call(domain).OK) << domain;
    }
  }

  Chromium::Answer call(std::string_view method, std::string_view params = "{}") {
    return browser_->Call(method, params, session_);
  }

  // The value of a JavaScript expression in the page, as JSON.
  std::string eval(const std::string& expression) {
    const auto a = call("Runtime.evaluate", fmt::format(R"({{"expression":{},"returnByValue":true}})",
                                                         JSONString(expression)));
    if (!a.OK) return "error: " + a.Error;
    simdjson::dom::parser parser;
    simdjson::dom::element value;
    if (parser.parse(a.Result)["result"]["value"].get(value)) return "undefined: " + a.Result;
    return simdjson::minify(value);
  }

  // Waits until the expression is true in the page, as the page updates itself.
  bool waitFor(const std::string& expression, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval(expression) == "true") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Types text into the field as a user would, then presses its form's button.
  void typeInto(const char* id, const std::string& text) {
    ASSERT_EQ(eval(fmt::format("document.getElementById('{}').focus(), true", id)), "true");
    ASSERT_TRUE(call("Input.insertText", fmt::format(R"({{"text":{}}})", JSONString(text))).OK);
    ASSERT_EQ(eval("document.querySelector('#login button').click(), true"), "true");
  }

  test::HttpReply api(const std::string& path, const std::string& body) {
    test::HttpRequest r;
    r.Token = kToken;
    return test::Send(url_ + "/api/v1/auth/ctrl/" + path, body, r);
  }

  std::string browserPath_;
  std::optional<tolvane::testing::EmulatorProgram> emulator_;
  std::optional<Chromium> browser_;
  std::string url_;
  std::string session_;
};

TEST_F(PageTest, ShowsWhatTheAPICreatesOnceGivenTheToken) {
  ASSERT_TRUE(call("Page.navigate", fmt::format(R"({{"url":{}}})", JSONString(url_ + "/_emulator/"))).OK);
  ASSERT_TRUE(waitFor("document.readyState === 'complete' && !document.getElementById('login').hidden"))
      << eval("document.body.innerText");

  // A wrong token is refused and asked for again.
  typeInto("token", "not-the-token");
  ASSERT_TRUE(waitFor("document.getElementById('login-error').textContent.includes('refused')"))
      << eval("document.body.innerText");

  typeInto("token", kToken);
  ASSERT_TRUE(waitFor("!document.getElementById('state').hidden && "
                      "document.getElementById('cloudlets').textContent.includes('MarveskOP/Munich')"))
      << eval("document.body.innerText");

  ASSERT_EQ(api("CreateApp", R"({"region":"EU","app":{"key":{"organization":"acme","name":"storefront","version":"2.1"},)"
                             R"("deployment":"kubernetes","image_path":"registry.local/acme/storefront:2.1"}})")
                .Status,
            200);
  ASSERT_EQ(api("CreateAppInst",
                R"({"region":"EU","appinst":{"key":{"organization":"acme","name":"storefront-muc",)"
                R"("cloudlet_key":{"organization":"MarveskOP","name":"Munich"}},)"
                R"("app_key":{"organization":"acme","name":"storefront","version":"2.1"}}})")
                .Status,
            200);
  EXPECT_TRUE(waitFor("document.getElementById('apps').textContent.includes('acme/storefront') && "
                      "document.getElementById('instances').textContent.includes('Creating') && "
                      "document.getElementById('requests').textContent.includes('/api/v1/auth/ctrl/CreateAppInst')"))
      << eval("document.body.innerText");
  // A poll makes the instance Ready, and the page follows.
  ASSERT_EQ(api("ShowAppInst", R"({"region":"EU","appinst":{"key":{"organization":"acme"}}})").Status, 200);
  EXPECT_TRUE(waitFor("document.getElementById('instances').textContent.includes('Ready') && "
                      "document.getElementById('n-ready').textContent === '1'"))
      << eval("document.getElementById('instances').textContent");

  // Controller text is shown as text: markup in a name stays letters. The
  // app goes again, and so it does from the page.
  const std::string marked = R"({"region":"EU","app":{"key":{"organization":"acme","name":"<b id=injected>x</b>",)"
                             R"("version":"1.0"}}})";
  ASSERT_EQ(api("CreateApp", marked).Status, 200);
  EXPECT_TRUE(waitFor("document.getElementById('apps').textContent.includes('<b id=injected>x</b>')"));
  EXPECT_EQ(eval("document.getElementById('injected') === null"), "true");
  ASSERT_EQ(api("DeleteApp", marked).Status, 200);
  EXPECT_TRUE(waitFor("!document.getElementById('apps').textContent.includes('injected') && "
                      "document.getElementById('n-apps').textContent === '1'"));

  // The token went in a header only: never into the address, and the page
  // reads nothing it was not given one for.
  EXPECT_EQ(eval("location.href"), JSONString(url_ + "/_emulator/"));
  EXPECT_THAT(emulator_->Process().Err(), Not(HasSubstr(kToken)));

  // A request's bodies show when it is selected.
  ASSERT_EQ(eval("[...document.querySelectorAll('#requests tr.request')]"
                 ".find((r) => r.textContent.includes('CreateAppInst')).click(), true"),
            "true");
  EXPECT_TRUE(waitFor("[...document.querySelectorAll('#requests tr.detail')].some((d) => !d.hidden && "
                      "d.textContent.includes('storefront-muc'))"));

  // Nothing the page ran failed or was blocked by its policy.
  for (const auto& e : browser_->Events()) {
    EXPECT_NE(e.Method, "Runtime.exceptionThrown") << e.Params;
    if (e.Method == "Log.entryAdded" && e.Params.find(R"("level":"error")") != std::string::npos) {
      // The refused token's 401 is the one error the page is expected to cause.
      EXPECT_THAT(e.Params, HasSubstr("401")) << e.Params;
    }
  }

  // The whole page, up to a bound.
  const auto metrics = call("Page.getLayoutMetrics");
  ASSERT_TRUE(metrics.OK) << metrics.Error;
  simdjson::dom::parser parser;
  double height = 900;
  if (parser.parse(metrics.Result)["cssContentSize"]["height"].get(height)) height = 900;
  const auto shot = call("Page.captureScreenshot",
                         fmt::format(R"({{"format":"png","captureBeyondViewport":true,)"
                                     R"("clip":{{"x":0,"y":0,"width":1280,"height":{},"scale":1}}}})",
                                     std::min(height, 2400.0)));
  ASSERT_TRUE(shot.OK) << shot.Error;
  const auto png = base64(field(shot.Result, "data"));
  ASSERT_GT(png.size(), 1000u);
  std::filesystem::create_directories(TOLVANE_ARTIFACTS_DIR);
  const auto path = std::filesystem::path(TOLVANE_ARTIFACTS_DIR) / "emulator-page.png";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  std::cout << "screenshot: " << path.string() << "\n";
}

}  // namespace
}  // namespace tolvane::emulator
