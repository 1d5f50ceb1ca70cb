// ParseManifest on any text, read as JSON and as YAML, Cloudlet records
// admitted: it must end with records or problems, never abort.
#include "fuzz_common.hpp"
#include "tolvane/v2/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvane::fuzz::AsText(data, size);
  for (auto format : {tolvane::ManifestFormat::kJSON, tolvane::ManifestFormat::kYAML}) {
    tolvane::ManifestReadOptions opts;
    opts.Format = format;
    opts.AllowCloudlets = true;
    opts.MaxValues = 1 << 16;
    auto m = tolvane::ParseManifest(text, "fuzz", opts);
    if (!m && m.error().Message().empty()) std::abort();
  }
  return 0;
}
