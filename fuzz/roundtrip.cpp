// A record decoded from the input, written with Marshal and read back, must
// come back equal, and writing it again must give the same bytes. The first
// byte picks the record.
#include "fuzz_common.hpp"
#include "internal/json/json.hpp"
#include "internal/types_json.hpp"
#include "tolvane/v2/types.hpp"

#include <fmt/format.h>

#include <vector>

namespace {

template <typename T>
void roundTrip(std::string_view text) {
  using namespace tolvane;
  namespace json = internal::json;
  T decoded{};
  if (json::Unmarshal(text, decoded)) return;
  auto written = json::Marshal(decoded);
  fuzz::Check(written.has_value(), "a decoded record does not encode", written ? "" : written.error().Message());
  T back{};
  const Error readErr = json::Unmarshal(*written, back);
  fuzz::Check(!readErr, "the written form does not decode", *written + "\n" + (readErr ? readErr.Message() : ""));
  fuzz::Check(back == decoded, "the record changed on the way", *written);
  auto again = json::Marshal(back);
  fuzz::Check(again.has_value() && *again == *written, "writing is not stable", *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  if (size == 0) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      roundTrip<App>(text);
      break;
    case 1:
      roundTrip<AppInstance>(text);
      break;
    case 2:
      roundTrip<Cloudlet>(text);
      break;
    case 3:
      roundTrip<CloudletManifest>(text);
      break;
    case 4:
      roundTrip<CloudletResourceUsage>(text);
      break;
    case 5:
      roundTrip<Response<App>>(text);
      break;
    case 6:
      roundTrip<std::vector<AppInstance>>(text);
      break;
    case 7:
      roundTrip<NewAppInput>(text);
      break;
    case 8:
      roundTrip<NewAppInstanceInput>(text);
      break;
    default: {
      // A generic value, and its %v notation.
      Value v;
      if (!internal::json::Unmarshal(text, v)) {
        roundTrip<Value>(text);
        (void)fmt::format("{}", v);
      }
      break;
    }
  }
  return 0;
}
