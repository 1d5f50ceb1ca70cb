#pragma once
// How the manifest's messages name records: their keys as ORG/NAME/VERSION
// (an app), ORG/NAME@CLOUDLET_ORG/CLOUDLET (an instance) or ORG/NAME (a
// cloudlet), and their place (a record built in code as "record N").

#include <cstddef>
#include <string>

#include "tolvane/v2/types.hpp"

namespace tolvane {
inline namespace v2 {
struct ManifestRecord;  // tolvane/v2/manifest.hpp
struct SourcePos;       // tolvane/v2/manifest.hpp
}  // namespace v2
}  // namespace tolvane

namespace tolvane::internal::manifest {

inline std::string KeyName(const AppKey& k) { return k.Organization + "/" + k.Name + "/" + k.Version; }
inline std::string KeyName(const AppInstanceKey& k) {
  return k.Organization + "/" + k.Name + "@" + k.CloudletKey.Organization + "/" + k.CloudletKey.Name;
}
inline std::string KeyName(const CloudletKey& k) { return k.Organization + "/" + k.Name; }

// Where r, the index-th record of its manifest, came from (manifest.cpp).
[[nodiscard]] SourcePos PlaceOf(const ManifestRecord& r, std::size_t index);

}  // namespace tolvane::internal::manifest
