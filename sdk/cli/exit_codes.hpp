#pragma once
// The exit codes of vexlo, as --help and the README list them.

namespace vexlo {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;       // a controller call failed
inline constexpr int kExitUsage = 2;        // refused before any request was sent
inline constexpr int kExitNotFound = 3;     // the controller has no such resource
inline constexpr int kExitWaitFailed = 4;   // a wait timed out or saw a failure state
inline constexpr int kExitInterrupted = 130;

}  // namespace vexlo
