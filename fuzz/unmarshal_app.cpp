// json::Unmarshal into App, as the controller's replies are read.
#include "unmarshal_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::fuzz::FuzzUnmarshal<tolvane::App>(tolvane::fuzz::AsText(data, size));
  return 0;
}
