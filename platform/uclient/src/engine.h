// Steps of the connection engine shared by session.cc, exchange.cc and
// handshake.cc.
#pragma once

#include "client_impl.h"

namespace uclient_detail
{

// session.cc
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

// exchange.cc
// Ends the response: closes the connection, then the data_eof callback.
void end_with_eof(uclient_impl *c, bool complete);
// Parses what rx holds and calls back; false when the request is gone.
bool process(uclient_impl *c);
// Writes what is pending and reads what the peer sent.
void step_open(uclient_impl *c);
// The stream is ready: the request goes out and the answer is read.
void begin_open(uclient_impl *c);

// handshake.cc
// Starts a TLS session on the connected socket; -1 when none could be made.
int start_handshake(uclient_impl *c);
void step_handshake(uclient_impl *c);
void step_tunnel(uclient_impl *c);

} // namespace uclient_detail
