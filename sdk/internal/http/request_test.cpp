// Header handling of the outgoing request and of the response, and the
// redaction of a URL.

#include "tolvane/v2/http.hpp"

#include "internal/http/body.hpp"
#include "internal/redact.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvane {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(RequestTest, HeaderNamesCompareCaseInsensitively) {
  Request req("POST", "http://h/x");
  req.Header = {{"Accept", "a"}, {"x-one", "1"}, {"ACCEPT", "b"}, {"X-Two", "2"}};
  EXPECT_EQ(req.GetHeader("accept"), "a");
  EXPECT_EQ(req.GetHeader("missing"), std::nullopt);

  // Replaces every earlier value, keeping the first one's place.
  req.SetHeader("accept", "json");
  EXPECT_THAT(req.Header, ElementsAre(Pair("Accept", "json"), Pair("x-one", "1"), Pair("X-Two", "2")));
  req.SetHeader("Authorization", "Bearer t");
  EXPECT_THAT(req.Header.back(), Pair("Authorization", "Bearer t"));

  req.DelHeader("X-ONE");
  req.DelHeader("absent");
  EXPECT_THAT(req.Header, ElementsAre(Pair("Accept", "json"), Pair("X-Two", "2"), Pair("Authorization", "Bearer t")));
}

// Response headers are looked up in the lines as libcurl gave them: the first
// of a name wins, names compare without regard to case, blanks around name and
// value do not count, and a line without a colon names nothing.
TEST(ResponseHeadersTest, LookUpTheFirstValueOfANameAmongTheLinesReceived) {
  internal::http::Response resp;
  for (const char* line : {"Content-Type: application/json\r\n", "X-Dup: first\r\n", "x-dup: second\r\n",
                           "X-Pad: \t padded value \t\r\n", "  Spaced-Name\t: v\r\n", "no colon here\r\n",
                           "X-Empty:\r\n", "Location: http://h:8080/x?a=b:c\n", "X-Last: no line break"}) {
    resp.Header.AddLine(line);
  }
  struct Case {
    const char* name;
    std::optional<std::string_view> want;
  } cases[] = {
      {"content-type", "application/json"},
      {"X-DUP", "first"},
      {"x-pad", "padded value"},
      {"Spaced-Name", "v"},
      {"X-Empty", ""},
      {"Location", "http://h:8080/x?a=b:c"},
      {"X-Last", "no line break"},
      {"no colon here", std::nullopt},
      {"Missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resp.Header.Find(c.name), c.want) << c.name;
    EXPECT_EQ(resp.GetHeader(c.name), c.want.value_or("")) << c.name;
  }
  resp.Header.Clear();
  EXPECT_EQ(resp.Header.Find("Content-Type"), std::nullopt);
}

// The user information's password is hidden whether or not the text parses as
// a URL; text without a password comes back byte for byte.
TEST(RedactURLTest, HidesThePasswordOfAnyURLText) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://user:secret@host/path", "https://user:xxxxx@host/path"},
      {"https://:secret@host/", "https://:xxxxx@host/"},
      {"https://user@host/path", "https://user@host/path"},
      {"http://admin:S3CR#ETPW@host", "http://admin:xxxxx@host"},
      {"http://admin:pa/ss@host/x", "http://admin:xxxxx@host/x"},
      {"http://admin:a?b@c@host/x?e=f@g", "http://admin:xxxxx@host/x?e=f@g"},
      {"http://u:p@[::1/x", "http://u:xxxxx@[::1/x"},
      {"http://host:8080/x?email=a@b", "http://host:8080/x?email=a@b"},
      {"http://host/x?email=a:b@c", "http://host/x?email=a:b@c"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::RedactURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace tolvane
