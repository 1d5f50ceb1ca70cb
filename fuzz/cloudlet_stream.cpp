// parseStreamingCloudletResponse: the cloudlet envelopes read as
// ParseJSONLines reads a body.
#include "fuzz_common.hpp"
#include "internal/decode.hpp"

#include <vector>

// Runs one input as a 200 reply through parseStreamingCloudletResponse three times: into
// cloudlets, into a vector of App, and from a transfer that breaks off. The first outcome decides
// how strictly the second is checked. The third must fail whatever the bytes are.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  const std::string_view body = fuzz::AsText(data, size);

  auto resp = fuzz::ResponseOf(200, body);
  std::vector<Cloudlet> cloudlets{Cloudlet{}};  // untouched on failure
  const Error err = internal::parseStreamingCloudletResponse(resp, cloudlets);
  if (err) {
    fuzz::Check(cloudlets.size() == 1 && cloudlets.front() == Cloudlet{}, "the result changed on failure");
    fuzz::Check(!err.Message().empty(), "an empty error message");
  } else {
    for (const auto& c : cloudlets) fuzz::Check(c.Message.empty(), "a message passed for a cloudlet");
  }

  // Any other destination is refused, or the stream's own failure comes first.
  auto again = fuzz::ResponseOf(200, body);
  std::vector<App> wrong;
  const Error wrongErr = internal::parseStreamingCloudletResponse(again, wrong);
  fuzz::Check(static_cast<bool>(wrongErr), "an unsupported destination was filled");
  // When the body itself is bad, the second call may report that instead, so the refusal's wording
  // is only checked for a body that read without error.
  if (!err) {
    fuzz::Check(wrongErr.Message().rfind("unsupported result type: ", 0) == 0, "unexpected refusal text",
                wrongErr.Message());
  }

  // Whole envelopes before the break do not excuse it.
  auto cut = fuzz::CutOffResponseOf(200, body);
  std::vector<Cloudlet> fromCut;
  fuzz::Check(static_cast<bool>(internal::parseStreamingCloudletResponse(cut, fromCut)), "a cut-off body decoded",
              body);
  return 0;
}
