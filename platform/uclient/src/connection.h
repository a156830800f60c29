// The connection (connection.cc): the socket in the loop, its watch and
// timers, the proxy's CONNECT tunnel and the TLS handshake with its
// certificate checks. The request on it is the exchange's, reached only
// through the table below.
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
	// The peer of the parked socket sent something or closed: the socket is
	// of no further use.
	void (*parked_ended)(uclient_impl *c);
};

// Connects within the timeout to host and port of via for the address
// family, storing the peer in remote_addr; the socket, or -1.
int connection_dial(uclient_impl *c, const url_parts &via);
// Takes fd (connected to the proxy or the target; closed on failure) as the
// connection for the current target and starts the tunnel or TLS as needed,
// reporting to events. 0; -1 when it cannot be watched; connect_no_tls
// (client_impl.h) when the provider gives no TLS session. Nothing stays
// open on failure.
int connection_open(uclient_impl *c, int fd, bool reused, const connection_events *events);
// Replaces the plain connection in flight with a new one to the target,
// keeping its phase; false (the old one closed) when none can be made.
bool connection_replace(uclient_impl *c);
// Closes the connection; the request's state is not touched.
void connection_close(uclient_impl *c);
// Closes the connection but its plain socket, which it returns. A socket
// still watched stays so (parked), and the loop reports (parked_ended) a
// peer that sends or closes while it is idle. connection_open takes it back without
// changing the watch; connection_unpark must come before it is closed.
int connection_park(uclient_impl *c);
// Stops watching the parked socket.
void connection_unpark(uclient_impl *c);
// True while a parked socket is watched.
bool connection_parked(const uclient_impl *c);

// (Re)starts the wait for the peer.
void connection_arm_timer(uclient_impl *c);
// Watches the socket for what the current step waits for.
void connection_watch(uclient_impl *c);
// True while the socket is watched.
bool connection_watched(const uclient_impl *c);
// Runs the kick timer's step from the loop as soon as it can.
void connection_kick(uclient_impl *c);

} // namespace uclient_detail
