// An allocation refused inside an operation ends that operation with an
// Error, never with an exception out of the API. This binary replaces the
// global operator new so that a test can refuse, on its own thread, every
// allocation larger than a limit it sets, as a machine short of memory does.

#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace {

// Allocations on this thread larger than this are refused; 0 refuses none.
thread_local std::size_t refuseAbove = 0;

}  // namespace

// Every form of the plain operators is replaced, so that no allocation of
// one kind is freed by another (AddressSanitizer brings its own of each).
void* operator new(std::size_t size) {
  if (refuseAbove != 0 && size > refuseAbove) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// The pairs of those above, which GCC cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tolvane {
namespace {

// Refuses the allocations above limit on this thread while it lives.
class RefuseAllocations {
 public:
  explicit RefuseAllocations(std::size_t limit) { refuseAbove = limit; }
  ~RefuseAllocations() { refuseAbove = 0; }
  RefuseAllocations(const RefuseAllocations&) = delete;
  RefuseAllocations& operator=(const RefuseAllocations&) = delete;
};

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

TEST(OutOfMemory, AnOperationThatCannotAllocateFailsWithAnError) {
  // A stream of 2,000 empty records: a body of 4 KB (as much as
  // CreateAppInstance reads) whose records need room for more than 256 KiB.
  std::string records;
  for (int i = 0; i < 2000; ++i) records += "{}";
  testing::ScriptedServer server;
  server.SetDefault([&](const testing::RecordedRequest&) { return testing::Reply(200, records); });
  auto client = NewClient(server.BaseURL());
  const Context ctx = Background();

  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  const std::vector<Case> cases = {
      {"ShowApps", [&] { return errorOf(client->ShowApps(ctx, AppKey{}, "EU")); }},
      {"ShowAppInstances", [&] { return errorOf(client->ShowAppInstances(ctx, AppInstanceKey{}, AppKey{}, "EU")); }},
      {"ShowCloudlets", [&] { return errorOf(client->ShowCloudlets(ctx, CloudletKey{}, "EU")); }},
      // An operation that returns only an Error.
      {"CreateAppInstance", [&] { return client->CreateAppInstance(ctx, NewAppInstanceInput{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    {
      RefuseAllocations refuse(256 * 1024);
      err = c.call();
    }
    EXPECT_THAT(err, testing::HasMessage(std::string(c.name) + " failed: out of memory"));
    // The same call with memory to spare.
    EXPECT_THAT(c.call(), testing::IsOk());
  }
}

}  // namespace
}  // namespace tolvane
