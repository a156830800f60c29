// Persistent connections (reuse.cc): which requests may leave their
// connection open, keeping it after a complete response, taking it for the
// next request, and sending again when a kept one turns out closed.
#pragma once

#include "client_impl.h"

namespace uclient_detail
{

// True when requests to the current target may leave the connection open:
// plain http without a proxy, and a method that may be sent again.
bool may_keep_alive(const uclient_impl *c);
// The kept connection when it suits the current target and the server has
// neither closed it nor sent anything since (remote_addr is then its
// peer's); -1 otherwise, the kept one closed.
int reuse_take(uclient_impl *c);
// After a complete response: keeps the connection for the next request when
// the exchange allows it, else closes it.
void reuse_keep_or_close(uclient_impl *c);
// Closes the kept connection, if any.
void reuse_drop(uclient_impl *c);
// The method is set after connecting: one that must not be sent twice goes
// on a new connection instead of a kept one. False when none can be made.
bool reuse_settle_method(uclient_impl *c);

} // namespace uclient_detail
