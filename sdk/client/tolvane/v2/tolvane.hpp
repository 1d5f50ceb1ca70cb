#pragma once
// Everything a user of the library needs, in one include.

#include "tolvane/v2/apply.hpp"     // IWYU pragma: export
#include "tolvane/v2/auth.hpp"      // IWYU pragma: export
#include "tolvane/v2/auth_provider.hpp"  // IWYU pragma: export
#include "tolvane/v2/client.hpp"    // IWYU pragma: export
#include "tolvane/v2/client_interface.hpp"  // IWYU pragma: export
#include "tolvane/v2/context.hpp"   // IWYU pragma: export
#include "tolvane/v2/duration.hpp"  // IWYU pragma: export
#include "tolvane/v2/error.hpp"     // IWYU pragma: export
#include "tolvane/v2/http.hpp"      // IWYU pragma: export
#include "tolvane/v2/json.hpp"      // IWYU pragma: export
#include "tolvane/v2/logger.hpp"    // IWYU pragma: export
#include "tolvane/v2/manifest.hpp"  // IWYU pragma: export
#include "tolvane/v2/observer.hpp"  // IWYU pragma: export
#include "tolvane/v2/plan.hpp"      // IWYU pragma: export
#include "tolvane/v2/retry.hpp"     // IWYU pragma: export
#include "tolvane/v2/terminal.hpp"  // IWYU pragma: export
#include "tolvane/v2/time.hpp"      // IWYU pragma: export
#include "tolvane/v2/types.hpp"     // IWYU pragma: export
#include "tolvane/v2/value.hpp"     // IWYU pragma: export
#include "tolvane/v2/version.hpp"   // IWYU pragma: export
#include "tolvane/v2/waiter.hpp"    // IWYU pragma: export
