// The transport of one operation of a Client, built from the client's current
// settings.

#include "client/client_transport.hpp"

namespace tolvane::internal {

http::Transport getTransport(const Client& c) {
  return http::Transport(http::TransportParts{.RetryOpts = c.RetryOpts,
                                              .Auth = c.AuthProvider.get(),
                                              .Log = c.Logger.get(),
                                              .Settings = c.HTTPClient.get(),
                                              .Kept = c.connections_.get(),
                                              .Observer = c.Observer.get()});
}

}  // namespace tolvane::internal
