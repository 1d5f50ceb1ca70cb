// parseDirectJSONResponse: the single-object replies (manifest, usage), the
// first JSON value of the body, whatever follows it.
#include "fuzz_common.hpp"
#include "internal/decode.hpp"

namespace {

template <typename T>
void decodeInto(std::string_view body, const T& sentinel) {
  using namespace tolvane;
  auto resp = fuzz::ResponseOf(200, body);
  T result = sentinel;
  const Error err = internal::parseDirectJSONResponse(resp, result);
  if (err) {
    fuzz::Check(result == sentinel, "the result changed on failure", body);
    fuzz::Check(err.Message().rfind("failed to decode JSON response: ", 0) == 0, "unexpected error text",
                err.Message());
  }
  // The bytes before a broken-off transfer count when they hold a whole value.
  auto cut = fuzz::CutOffResponseOf(200, body);
  T fromCut = sentinel;
  const Error cutErr = internal::parseDirectJSONResponse(cut, fromCut);
  if (!err && !cutErr) fuzz::Check(fromCut == result, "a cut-off body decoded differently", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  const std::string_view body = fuzz::AsText(data, size);
  CloudletManifest manifest;
  manifest.Manifest = "sentinel";
  decodeInto(body, manifest);
  CloudletResourceUsage usage;
  usage.Region = "sentinel";
  decodeInto(body, usage);
  return 0;
}
