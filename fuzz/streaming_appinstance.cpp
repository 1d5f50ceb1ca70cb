// parseStreamingResponse<AppInstance>: the JSON array form and the envelope stream.
#include "streaming_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::fuzz::FuzzStreaming<tolvane::AppInstance>(tolvane::fuzz::AsText(data, size));
  return 0;
}
