// One request and its response (exchange.cc): connecting for it, the
// request written, the response read, parsed and handed to the caller's
// callbacks. The public calls reach the connection only through here.
#pragma once

#include "client_impl.h"

namespace uclient_detail
{

// Drops the request in flight, then connects to the proxy or the target
// (taking a kept connection when it suits) and starts the tunnel or TLS.
// 0; -1, or connect_no_tls when the provider gave no TLS session, with
// nothing left open.
int exchange_connect(uclient_impl *c);
// Issues the request set up in c->setup on the connection; 0, or -1.
int exchange_request(uclient_impl *c);
// Closes the connection and forgets the request; no callback follows.
void exchange_drop(uclient_impl *c);
// As exchange_drop, but a response whose body is framed, at most 16 KiB
// and already arrived is read to its end and dropped first, so that its
// connection is kept as after a complete response (for a redirect).
void exchange_drain(uclient_impl *c);
// exchange_drop, and the kept connection closed too.
void exchange_disconnect(uclient_impl *c);
// Copies up to len (at most INT_MAX) held body bytes to buf and returns
// their number; once the caller has taken them all, parsing goes on from
// the loop. On the body's path: one call per chunk the caller reads.
int exchange_read(uclient_impl *c, char *buf, size_t len);

} // namespace uclient_detail
