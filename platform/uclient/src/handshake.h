// The steps before the request goes out (handshake.cc): the proxy's CONNECT
// tunnel and the TLS handshake.
#pragma once

#include "client_impl.h"

namespace uclient_detail
{

// Starts a TLS session on the connected socket; -1 when none could be made.
int start_handshake(uclient_impl *c);
void step_handshake(uclient_impl *c);
void step_tunnel(uclient_impl *c);

} // namespace uclient_detail
