#pragma once
// The emulator's state as manifest records: a manifest read into the store's
// seed records, the store's state written as one (so that the state of one
// emulator can seed another), and the seed every emulator has by default.

#include <string>
#include <vector>

#include "emulator/store.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/manifest.hpp"

namespace tolvane::emulator {

// The manifest's records for the store, or a ManifestError naming every
// record a seed cannot hold: one without its region (a Cloudlet may take it
// from its usage), a usage value that is not a number, a text or a boolean.
[[nodiscard]] Result<std::vector<SeedRecord>> SeedFromManifest(const Manifest& manifest);

// The problems a manifest has as a whole seed (one that needs nothing more),
// as a ManifestError; none when it can seed an emulator.
[[nodiscard]] Error CheckSeed(const Manifest& manifest);

// The store's problems as a ManifestError.
[[nodiscard]] Error SeedError(const Outcome& refused);

// DefaultCloudlets() as seed records.
[[nodiscard]] std::vector<SeedRecord> DefaultSeed();

// The state as one JSON array of manifest records: the cloudlets (with their
// manifest and usage), then the apps, then the instances, each with its
// region, in each region's order.
[[nodiscard]] std::string StateManifest(const Regions& regions);

}  // namespace tolvane::emulator
