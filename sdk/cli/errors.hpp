#pragma once
// What vexlo says when a controller call fails: what happened, told from the
// error's fields (the status, the controller's message, the transport's
// reason), with a hint where one helps; and the calls' observer, which tells
// of each retry as it comes and keeps what those texts name.

#include <cstdint>
#include <memory>
#include <string>

#include "tolvane/v2/error.hpp"
#include "tolvane/v2/observer.hpp"

namespace vexlo {

// Where the controller and the credentials of a command came from.
struct Origin {
  std::string URL;
  std::string URLFrom;         // "--url", "VEXLO_BASE_URL", "context \"edge\""
  std::string Credentials;     // "the token in --token-file FILE", "VEXLO_TOKEN", ...
  std::string CredentialsFix;  // how to give other ones
  std::string CAFile;          // --ca-file, if given
};

// Set once the connection is chosen, for the texts of the failures that follow.
void SetOrigin(Origin origin);

// A failed call for people: what happened, in one line, and a hint where one
// helps (empty otherwise); each is printed as a line of its own, so text of
// the controller's in the first can never pass for the second.
struct Explanation {
  std::string Text;
  std::string Hint;
};
[[nodiscard]] Explanation Explain(const tolvane::Error& err);

// The observer of a Client's calls (one per process): it prints "attempt 1 of
// 4 failed: connection refused; retrying in 1.0s" on standard error for each
// attempt that will be retried (unless quiet), and notes the end of each call
// for Explain. attempts: how many a call makes at most.
[[nodiscard]] std::shared_ptr<tolvane::CallObserver> NewCallObserver(std::int64_t attempts, bool quiet);

}  // namespace vexlo
