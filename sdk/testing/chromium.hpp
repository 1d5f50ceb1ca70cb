#pragma once
// Headless Chromium driven over its DevTools pipe, for tests of the pages
// the project serves: started without a shell in a new empty profile, with
// no network of its own beyond the pages it is sent to, sent DevTools
// commands (one JSON message each) and stopped by its PID.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane::testing {

class Chromium {
 public:
  // What a command answered: its "result" as JSON text, or the error's message.
  struct Answer {
    bool OK = false;
    std::string Result;
    std::string Error;
  };
  // A message the browser sent of itself.
  struct Event {
    std::string Method;
    std::string Params;  // JSON text
  };

  // The browser named by TOLVANE_CHROMIUM, else chromium or chromium-browser
  // on PATH; empty when there is none.
  [[nodiscard]] static std::string Find();

  // Starts the browser with a window of this size; StartError() says why
  // when it could not.
  Chromium(const std::string& binary, int width, int height);
  // Closes the browser, kills it by its PID if it does not end, and removes
  // its profile.
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  [[nodiscard]] const std::string& StartError() const { return startError_; }

  // Sends method with params (a JSON object), to the target of session when
  // given, and waits for the answer.
  Answer Call(std::string_view method, std::string_view params = "{}", std::string_view session = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The events received so far.
  [[nodiscard]] std::vector<Event> Events() const;
  // What the browser wrote on standard error (its own diagnostics).
  [[nodiscard]] std::string Log() const;

 private:
  void read();

  std::string startError_;
  std::string profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::thread reader_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t nextID_ = 1;
  std::map<int64_t, Answer> answers_;
  std::vector<Event> events_;
  bool ended_ = false;  // the pipe closed
};

// text as a JSON string, quotes included.
[[nodiscard]] std::string JSONString(std::string_view text);

}  // namespace tolvane::testing
