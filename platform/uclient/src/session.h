// The connection engine (session.cc): connecting, the loop's watches and
// timers, and the state of the request in flight.
#pragma once

#include "client_impl.h"

namespace uclient_detail
{

// Connects to the proxy or the target and starts the tunnel or the TLS
// handshake; 0, or -1 with nothing left open.
int session_connect(uclient_impl *c);
// Issues the request on the connection; 0, or -1.
int session_request(uclient_impl *c);
// Closes the connection and forgets the request; no callback follows.
void session_drop(uclient_impl *c);
// Closes the kept connection, if any.
void drop_idle(uclient_impl *c);
// The caller took held bytes: parsing goes on from the loop.
void session_resume(uclient_impl *c);

// True while the request that had this generation is still in flight.
bool alive(const uclient_impl *c, unsigned gen);
bool out_pending(const uclient_impl *c);
// True when the response may take more bytes from the peer now.
bool can_read(const uclient_impl *c);
// (Re)starts the wait for the peer.
void arm_peer_timer(uclient_impl *c);
// Watches the socket for what the current step waits for.
void update_watch(uclient_impl *c);
// Closes the connection; the request's buffers stay.
void close_stream(uclient_impl *c);
// Forgets the request: buffers, parser, pending text.
void reset_request(uclient_impl *c);
// Drops the request, then reports code through the error callback.
void end_with_error(uclient_impl *c, int code);
// True when requests to the current target may leave the connection open:
// plain http without a proxy, and a method that may be sent again.
bool may_keep_alive(const uclient_impl *c);
// After a complete response: keeps the connection for the next request when
// the exchange allows it (see client_impl.h), else closes it.
void keep_or_close_stream(uclient_impl *c);
// A kept connection failed before any byte of the answer: the server had
// closed it meanwhile. Sends the request again on a new connection; false
// when none can be made.
bool resend_on_new_connection(uclient_impl *c);

} // namespace uclient_detail
