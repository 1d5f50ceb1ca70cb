// A record decoded from the input, written with Marshal and read back, must
// come back equal, and writing it again must give the same bytes. The first
// byte picks the record.
#include <fmt/format.h>

#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_common.hpp"
#include "internal/json/json.hpp"
#include "internal/types_json.hpp"
#include "tolvane/v2/types.hpp"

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

// The records the first byte picks from, in that order; one value past them
// picks a generic value.
using Picked = std::tuple<tolvane::App, tolvane::AppInstance, tolvane::Cloudlet, tolvane::CloudletManifest,
                          tolvane::CloudletResourceUsage, tolvane::Response<tolvane::App>,
                          std::vector<tolvane::AppInstance>, tolvane::NewAppInput, tolvane::NewAppInstanceInput>;

template <std::size_t... I>
void roundTripPicked(std::size_t pick, std::string_view text, std::index_sequence<I...>) {
  ((pick == I ? roundTrip<std::tuple_element_t<I, Picked>>(text) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  if (size == 0) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  constexpr std::size_t kRecords = std::tuple_size_v<Picked>;
  const std::size_t pick = data[0] % (kRecords + 1);
  if (pick < kRecords) {
    roundTripPicked(pick, text, std::make_index_sequence<kRecords>{});
  } else {
    // A generic value, and its %v notation.
    Value v;
    if (!internal::json::Unmarshal(text, v)) {
      roundTrip<Value>(text);
      (void)fmt::format("{}", v);
    }
  }
  return 0;
}
