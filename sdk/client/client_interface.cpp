// The abstract form of the controller operations: its destructor, defined here
// so that the interface's vtable and type information are emitted once, in the
// library, and not in every unit that includes the header. (Its one operation
// with an implementation, WaitForAppInstance, runs the waiter's loop and is
// defined with it, in waiter.cpp.)

#include "tolvane/v2/client_interface.hpp"

namespace tolvane {
inline namespace v2 {

ClientInterface::~ClientInterface() = default;

}  // namespace v2
}  // namespace tolvane
