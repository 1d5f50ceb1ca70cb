// json::ForEachValue over text and over padded text, and UnmarshalEach,
// which stands in for ForEachValue plus one Unmarshal per value: all must
// split the input alike.
#include "fuzz_common.hpp"
#include "testing/unmarshal_each.hpp"

#include "tolvane/v2/value.hpp"

#include <vector>

// Takes the plain text walk as the yardstick for the padded walk and for both UnmarshalEach runs.
// Its values, decoded one by one, form the reference, and its error also marks the reference as
// failed. The collected views point into the input, which stays in place for the whole call.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  namespace json = internal::json;
  const std::string_view text = fuzz::AsText(data, size);

  std::vector<std::string_view> plain;
  const Error plainErr = json::ForEachValue(text, [&](std::string_view v) -> Error {
    fuzz::Check(v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size(),
                "a value outside the input");
    plain.push_back(v);
    return {};
  });

  // Must outlive both padded runs, since View() only points into its buffer.
  const fuzz::ExactPadded padded(text);
  std::vector<std::string> inPlace;
  const Error paddedErr = json::ForEachValue(padded.View(), [&](json::PaddedView v) -> Error {
    fuzz::Check(v.Padded(), "a padded value lost its padding");
    inPlace.emplace_back(v.View());
    return {};
  });
  fuzz::Check(static_cast<bool>(plainErr) == static_cast<bool>(paddedErr), "text and padded walks disagree", text);
  fuzz::Check(plain.size() == inPlace.size(), "text and padded walks split differently", text);
  // The equal sizes checked above keep the index within inPlace.
  for (std::size_t i = 0; i < plain.size(); ++i) fuzz::Check(plain[i] == inPlace[i], "values differ", plain[i]);

  // The reference: each value of the walk decoded alone, up to the first failure.
  std::vector<Value> reference;
  // A walk that hands out 1 and 2 and then fails gives the reference [1, 2] with referenceFailed
  // already true.
  bool referenceFailed = static_cast<bool>(plainErr);
  for (std::string_view v : plain) {
    Value decoded;
    if (json::Unmarshal(v, decoded)) {
      referenceFailed = true;
      // Values after the first undecodable one must stay out, as UnmarshalEach is expected to stop
      // there.
      break;
    }
    reference.push_back(std::move(decoded));
  }
  std::vector<Value> each;
  const Error eachErr = tolvane::testing::UnmarshalEach<Value>(text, [&](Value&& v) -> Error {
    each.push_back(std::move(v));
    return {};
  });
  fuzz::Check(static_cast<bool>(eachErr) == referenceFailed, "UnmarshalEach and ForEachValue+Unmarshal disagree",
              text);
  // Compared on failure too: the values delivered before the error must match.
  fuzz::Check(each == reference, "UnmarshalEach decoded other values", text);

  std::vector<Value> eachPadded;
  const Error eachPaddedErr = tolvane::testing::UnmarshalEach<Value>(padded.View(), [&](Value&& v) -> Error {
    eachPadded.push_back(std::move(v));
    return {};
  });
  fuzz::Check(static_cast<bool>(eachPaddedErr) == static_cast<bool>(eachErr) && eachPadded == each,
              "UnmarshalEach over padded text differs", text);
  return 0;
}
