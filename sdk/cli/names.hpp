#pragma once
// The -o name form of a key, and reading it back as the NAME argument of the
// commands on one record. The parts are joined by / and @; each part is
// percent-encoded where it holds %, /, @, a blank, a quote, a backslash, a
// control character or a byte that is no UTF-8 (and so is a name's leading
// -), so a key is one word on one line that xargs passes on unchanged.

#include <string>
#include <string_view>

#include "tolvane/v2/error.hpp"
#include "tolvane/v2/types.hpp"

namespace vexlo {

[[nodiscard]] std::string KeyName(const tolvane::AppKey& k);          // ORG/NAME/VERSION
[[nodiscard]] std::string KeyName(const tolvane::AppInstanceKey& k);  // ORG/NAME@CLOUDLET_ORG/CLOUDLET
[[nodiscard]] std::string KeyName(const tolvane::CloudletKey& k);     // ORG/NAME

// The key that name stands for, in the form KeyName writes; an error saying
// what is wrong with it (a part missing or empty, a bad percent-encoding).
[[nodiscard]] tolvane::Error ParseKeyName(std::string_view name, tolvane::AppKey& k);
[[nodiscard]] tolvane::Error ParseKeyName(std::string_view name, tolvane::AppInstanceKey& k);
[[nodiscard]] tolvane::Error ParseKeyName(std::string_view name, tolvane::CloudletKey& k);

}  // namespace vexlo
