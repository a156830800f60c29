// The connection (connection.cc): the socket in the loop, its watch and
// timers, the proxy's CONNECT tunnel and the TLS handshake with its
// certificate checks, and the idle time of a kept connection. The request
// on it is the exchange's, reached only through the table below.
#pragma once

#include "client_impl.h"

namespace uclient_detail
{

// What the connection calls from the loop; the exchange fills it in. Each
// slot may end the request and start another on the same client.
struct connection_events {
	// Tunnel and TLS are done: the stream is open for the request.
	void (*open)(uclient_impl *c);
	// The socket is ready while the stream is open.
	void (*ready)(uclient_impl *c);
	// The kick timer ran: parsing goes on after the caller took bytes.
	void (*kick)(uclient_impl *c);
	// The ULOOP_ flags the open stream waits for now.
	unsigned int (*wanted)(const uclient_impl *c);
	// A certificate fault (UCLIENT_ERROR_SSL_*); false when the request
	// must not go on (it has been dropped or replaced).
	bool (*certificate)(uclient_impl *c, int code);
	// The connection failed or timed out: the request ends with code.
	void (*failed)(uclient_impl *c, int code);
	// The kept connection's socket became readable while idle: the peer
	// sent something or closed (or, over TLS, sent a message of the
	// session's own).
	void (*kept_stirred)(uclient_impl *c);
};

// Connects within the timeout to host and port of via for the address
// family, storing the peer in remote_addr; the socket, or -1.
int connection_dial(uclient_impl *c, const url_parts &via);
// Takes fd (connected to the proxy or the target; closed on failure) as the
// connection for the current target, in place of any other, and starts the
// tunnel or TLS as needed, reporting to events. 0; -1 when it cannot be
// watched; connect_no_tls (client_impl.h) when the provider gives no TLS
// session. Nothing stays open on failure.
int connection_open(uclient_impl *c, int fd, const connection_events *events);
// Takes the kept connection for the current request: open at once, with
// no new tunnel or handshake, reporting to events.
void connection_resume(uclient_impl *c, const connection_events *events);
// Replaces the connection in flight with a new one to the target (through
// the proxy: with a new tunnel; TLS: with a new handshake), keeping the
// request; false (the old one closed) when none can be made.
bool connection_replace(uclient_impl *c);
// Closes the connection in flight; an idle kept one stays (connection_end
// closes it). The request's state is not touched.
void connection_close(uclient_impl *c);
// Closes the connection whatever its phase.
void connection_end(uclient_impl *c);
// Makes the open connection idle kept: no timers, and its socket watched
// for reading only, so the loop tells when its peer sends or closes.
void connection_park(uclient_impl *c);
// True while the connection is idle kept.
bool connection_kept(const uclient_impl *c);
// The open or kept connection's stream.
transport *connection_stream(uclient_impl *c);

// (Re)starts the wait for the peer.
void connection_arm_timer(uclient_impl *c);
// Watches the socket for what the current step waits for.
void connection_watch(uclient_impl *c);
// True while the socket is watched.
bool connection_watched(const uclient_impl *c);
// Runs the kick timer's step from the loop as soon as it can.
void connection_kick(uclient_impl *c);

} // namespace uclient_detail
