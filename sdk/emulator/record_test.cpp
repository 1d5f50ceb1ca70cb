// The request record: what its cleaning removes, the bound on bodies, and
// lines written from many threads at once.

#include "emulator/record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace tolvane::emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kIssued = "0123456789abcdef0123456789abcdef0123456789abcdef";  // as the login issues them

std::unique_ptr<Recorder> withSecrets() {
  auto r = std::make_unique<Recorder>(std::vector<std::string>{"static-tok", "pa\"ss<wd", ""});
  r->AddIssued(kIssued);
  return r;
}

TEST(RecorderTest, RemovesEverySecretItKnowsAndEveryPasswordAndTokenValue) {
  const auto owner = withSecrets();
  const Recorder& r = *owner;
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // The values of "password" and "token", in any case, spacing or escaping of the key.
      {R"({"username":"u","password":"hunter2"})", R"({"username":"u","password":"xxxxx"})"},
      {R"({"token" : "abc\"def", "n":1})", R"({"token" : "xxxxx", "n":1})"},
      {R"({"Password":"a","TOKEN":"b"})", R"({"Password":"xxxxx","TOKEN":"xxxxx"})"},
      {R"({"pass\u0077ord":"a"})", R"({"pass\u0077ord":"xxxxx"})"},
      {R"({"password":12345,"x":true})", R"({"password":"xxxxx","x":true})"},
      {R"([{"a":{"token":"t1"}},{"token":"t2"}])", R"([{"a":{"token":"xxxxx"}},{"token":"xxxxx"}])"},
      // Not valid JSON: cut short, or a stream of lines.
      {R"({"password":"never-ended)", R"({"password":"xxxxx")"},
      {"{\"data\":{\"token\":\"a\"}}\n{\"data\":{\"token\":\"b\"}}\n",
       "{\"data\":{\"token\":\"xxxxx\"}}\n{\"data\":{\"token\":\"xxxxx\"}}\n"},
      // Only keys: the same word as a value stays.
      {R"({"name":"password","tokens":"kept"})", R"({"name":"password","tokens":"kept"})"},
      // A known secret anywhere: configured, as it is or JSON-escaped either way; issued, also inside other text.
      {R"({"name":"static-tok"})", R"({"name":"xxxxx"})"},
      {"GET /x/static-tok/y", "GET /x/xxxxx/y"},
      {R"({"note":"pa\"ss<wd"})", R"({"note":"xxxxx"})"},
      {R"({"note":"pa\"ss\u003cwd"})", R"({"note":"xxxxx"})"},
      {"id=ff0123456789abcdef0123456789abcdef0123456789abcdefff", "id=ffxxxxxff"},
      {"0123456789abcdef0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0123456789abcde"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.out) << c.in;
  // The request's own credential, also when the emulator does not accept it.
  EXPECT_EQ(r.Redact(R"({"note":"wrong-one"})", "wrong-one"), R"({"note":"xxxxx"})");
}

// Each line's "seq", checking that every line is one JSON object.
std::vector<int64_t> lineNumbers(const std::string& text, std::vector<std::string>& lines) {
  simdjson::dom::parser parser;
  std::vector<int64_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    int64_t seq = 0;
    if (parser.parse(line)["seq"].get(seq)) ADD_FAILURE() << "not a record: " << line;
    out.push_back(seq);
    lines.push_back(std::move(line));
  }
  return out;
}

TEST(RecorderTest, CutsBodiesAfterTheirSecretsAreGoneAndSaysHowLongTheyWere) {
  const auto owner = withSecrets();
  Recorder& r = *owner;
  Exchange e;
  e.Seq = r.Begin();
  e.Method = "POST";
  e.Path = "/api/v1/auth/ctrl/CreateApp";
  e.Status = 200;
  e.Duration = std::chrono::microseconds(1234);
  // The issued token straddles the bound: removed first, nothing of it remains.
  e.Request = std::string(Recorder::kMaxBody - 10, 'a') + "\"" + kIssued + "\"" + std::string(100, 'b');
  e.Reply = "{}";
  ASSERT_FALSE(r.Add(e));
  e.Seq = r.Begin();
  e.Method.reset();
  e.Path.reset();
  e.Status.reset();
  e.Fault = "reset";
  e.Request = std::string(Recorder::kMaxBody - 1, 'x') + "é";  // cut inside no UTF-8 sequence
  ASSERT_FALSE(r.Add(e));

  simdjson::dom::parser parser;
  simdjson::dom::array all;
  const std::string recent = r.Recent();
  ASSERT_FALSE(parser.parse(recent).get(all));
  ASSERT_EQ(all.size(), 2u);
  auto first = all.at(0);
  EXPECT_EQ(int64_t(first["seq"]), 1);
  EXPECT_THAT(std::string(std::string_view(first["time"])),
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
  EXPECT_EQ(int64_t(first["status"]), 200);
  EXPECT_DOUBLE_EQ(double(first["duration_ms"]), 1.234);
  const std::string request{std::string_view(first["request"])};
  EXPECT_EQ(request.size(), Recorder::kMaxBody);
  EXPECT_THAT(request, Not(HasSubstr("0123456789")));
  EXPECT_EQ(int64_t(first["request_bytes"]), int64_t(Recorder::kMaxBody - 10 + 50 + 100));  // as it came
  EXPECT_TRUE(first["reply_bytes"].error() == simdjson::NO_SUCH_FIELD);

  auto second = all.at(1);
  EXPECT_TRUE(second["method"].is_null());
  EXPECT_TRUE(second["status"].is_null());
  EXPECT_EQ(std::string_view(second["fault"]), "reset");
  EXPECT_EQ(std::string_view(second["request"]).size(), Recorder::kMaxBody - 1);  // the é is two bytes
}

TEST(RecorderTest, KeepsTheLastRecordsAndWritesWholeLinesFromManyThreads) {
  const auto path = std::filesystem::temp_directory_path() / ("record_test." + std::to_string(getpid()));
  std::filesystem::remove(path);
  const auto owner = withSecrets();
  Recorder& r = *owner;
  ASSERT_FALSE(r.Open(path.string()));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < kEach; ++i) {
        Exchange e;
        e.Seq = r.Begin();
        e.Method = "POST";
        e.Path = "/p";
        e.Status = 200;
        e.Request = std::string(5000 + t * 700, char('a' + t));  // long enough to need more than one small write
        e.Reply = R"({"token":"static-tok"})";
        EXPECT_FALSE(r.Add(std::move(e)));
      }
    });
  }
  for (auto& t : threads) t.join();

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> keep;
  const auto seqs = lineNumbers(text.str(), keep);
  ASSERT_EQ(keep.size(), size_t(kThreads * kEach));
  for (const auto& line : keep) EXPECT_THAT(line, Not(HasSubstr("static-tok")));
  const std::set<int64_t> numbers(seqs.begin(), seqs.end());
  EXPECT_EQ(numbers.size(), keep.size());
  EXPECT_EQ(*numbers.rbegin(), int64_t(keep.size()));

  simdjson::dom::parser parser;
  simdjson::dom::array recent;
  const std::string kept = r.Recent();
  ASSERT_FALSE(parser.parse(kept).get(recent));
  ASSERT_EQ(recent.size(), Recorder::kRecent);
  // The last ones written, as in the file.
  EXPECT_EQ(kept, "[" + [&] {
    std::string tail;
    for (size_t i = keep.size() - Recorder::kRecent; i < keep.size(); ++i) tail += (tail.empty() ? "" : ",") + keep[i];
    return tail;
  }() + "]");
  std::filesystem::remove(path);
}

TEST(RecorderTest, AFileThatCannotBeOpenedIsAnError) {
  Recorder r({});
  const Error err = r.Open("/nonexistent-dir/record.jsonl");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("/nonexistent-dir/record.jsonl"));
}

}  // namespace
}  // namespace tolvane::emulator
