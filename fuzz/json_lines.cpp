// ParseJSONLines: consecutive JSON values of a body handed out one by one.
#include "fuzz_common.hpp"
#include "internal/http/transport.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  const std::string_view body = fuzz::AsText(data, size);

  std::vector<std::string> values;
  auto resp = fuzz::ResponseOf(200, body);
  const Error err = internal::http::ParseJSONLines(*resp.body, [&](std::string_view v) -> Error {
    values.emplace_back(v);
    return {};
  });
  if (err) fuzz::Check(err.Message().rfind("failed to decode JSON line: ", 0) == 0, "unexpected error text", err.Message());

  // Every value handed out is valid JSON and appears in the body in order.
  std::size_t from = 0;
  for (const auto& v : values) {
    fuzz::Check(!v.empty(), "an empty value");
    fuzz::Check(internal::json::Indent(v).has_value(), "a value handed out is not JSON", v);
    const auto at = body.find(v, from);
    fuzz::Check(at != std::string_view::npos, "a value handed out is not in the body", v);
    from = at + v.size();
  }

  // The callback's error comes back unchanged and stops the walk.
  static const Error stop = NewError("stop");
  std::size_t calls = 0;
  auto again = fuzz::ResponseOf(200, body);
  const Error stopped = internal::http::ParseJSONLines(*again.body, [&](std::string_view) -> Error {
    ++calls;
    return stop;
  });
  if (!values.empty()) fuzz::Check(Is(stopped, stop) && calls == 1, "the callback's error was not returned at once");

  // A broken-off transfer always ends in an error.
  auto cut = fuzz::CutOffResponseOf(200, body);
  fuzz::Check(static_cast<bool>(internal::http::ParseJSONLines(*cut.body, [](std::string_view) { return Error(); })),
              "a cut-off body read cleanly", body);
  return 0;
}
