// The connection: the socket in the loop, its watch and timers, and the
// steps before the request goes out: the proxy's CONNECT tunnel and the TLS
// handshake with its certificate checks, and the idle time of a kept
// connection. The request text waits until tunnel and TLS are done, so
// nothing reaches a peer that failed a required check.
//
// Every slot of the events table may end the request and start another on
// the same client, so a step that calls one touches nothing afterwards
// unless the generation is unchanged.
#include "connection.h"

#include "boundary.h"
#include "connect.h"
#include "transport.h"

namespace uclient_detail
{
namespace
{

link_state &link_of(uclient_impl *c)
{
	return c->conn.link;
}

void step_handshake(uclient_impl *c)
{
	link_state &l = link_of(c);
	int r = transport_handshake(&l.stream);
	if (r == IO_WANT_READ || r == IO_WANT_WRITE) {
		l.handshake_wants_write = r == IO_WANT_WRITE;
		return;
	}
	if (r != 0)
		return c->conn.events->failed(c, UCLIENT_ERROR_CONNECT);
	unsigned int faults = transport_verify(&l.stream);
	if ((faults & USTREAM_SSL_CERT_INVALID) &&
	    !c->conn.events->certificate(c, UCLIENT_ERROR_SSL_INVALID_CERT))
		return;
	if ((faults & USTREAM_SSL_CERT_HOST_MISMATCH) &&
	    !c->conn.events->certificate(c, UCLIENT_ERROR_SSL_CN_MISMATCH))
		return;
	l.phase = phase::open;
	c->conn.events->open(c);
}

int start_handshake(uclient_impl *c)
{
	link_state &l = link_of(c);
	if (transport_start_tls(&l.stream, c->ssl_ops, c->ssl_ctx, c->target.host.c_str(),
	                        c->target.port.c_str()) < 0)
		return -1;
	l.phase = phase::handshake;
	l.handshake_wants_write = true;
	connection_arm_timer(c);
	return 0;
}

// The proxy's answer to CONNECT: a 2xx opens the tunnel.
void step_tunnel(uclient_impl *c)
{
	link_state &l = link_of(c);
	tunnel_state &t = l.tunnel;
	while (t.out_pos < t.out.size()) {
		int n =
		    transport_write(&l.stream, t.out.data() + t.out_pos, t.out.size() - t.out_pos);
		if (n == IO_WANT_WRITE)
			return;
		if (n < 0)
			return c->conn.events->failed(c, UCLIENT_ERROR_CONNECT);
		t.out_pos += static_cast<size_t>(n);
	}
	int n = transport_read(&l.stream, c->rx.get() + t.in, rx_capacity - t.in);
	if (n == IO_WANT_READ)
		return;
	if (n <= 0)
		return c->conn.events->failed(c, UCLIENT_ERROR_CONNECT);
	t.in += static_cast<size_t>(n);
	connection_arm_timer(c);
	size_t used = 0;
	parse_result r = parser_feed(t.parser.get(), c->rx.get(), t.in, &used);
	if (r == parse_result::more)
		return;
	int status = parser_status(t.parser.get());
	// Nothing may follow the answer before our TLS hello.
	if (r != parse_result::header_done || status / 100 != 2 || used != t.in)
		return c->conn.events->failed(c, UCLIENT_ERROR_CONNECT);
	l.tunnel = {};
	if (start_handshake(c) < 0)
		return c->conn.events->failed(c, UCLIENT_ERROR_CONNECT);
	step_handshake(c);
}

// The loop's word on the kept socket: writable only, which is no news,
// or readable: the peer sent something or closed.
void step_kept(uclient_impl *c, unsigned int events)
{
	if (events & ULOOP_READ)
		c->conn.events->kept_stirred(c);
	else
		uloop_fd_add(&c->conn.watch.fd, ULOOP_READ);
}

void step_fd(uclient_impl *c, unsigned int events)
{
	if (link_of(c).phase == phase::kept)
		return step_kept(c, events);
	unsigned gen = c->generation;
	// Bytes arrived (or the end, which the step meets): the peer is not
	// stalled, though TLS may still wait for the rest of a record.
	if (events & ULOOP_READ)
		connection_arm_timer(c);
	switch (link_of(c).phase) {
	case phase::closed:
	case phase::kept:
		break;
	case phase::tunnel:
		step_tunnel(c);
		break;
	case phase::handshake:
		step_handshake(c);
		break;
	case phase::open:
		c->conn.events->ready(c);
		break;
	}
	if (alive(c, gen))
		connection_watch(c);
}

void on_peer_timeout(uloop_timeout *t)
{
	uclient_impl *c = reinterpret_cast<timer *>(t)->owner;
	c->conn.events->failed(c, UCLIENT_ERROR_TIMEDOUT);
}

// The loop's handlers are the client's boundary inside uloop_run_timeout: a step
// that runs out of memory ends the request with UCLIENT_ERROR_UNKNOWN.
void on_fd(uloop_fd *u, unsigned int events)
{
	uclient_impl *c = reinterpret_cast<fd_watch *>(u)->owner;
	contained([&] { step_fd(c, events); },
	          [&] { c->conn.events->failed(c, UCLIENT_ERROR_UNKNOWN); });
}

void on_kick(uloop_timeout *t)
{
	uclient_impl *c = reinterpret_cast<timer *>(t)->owner;
	contained([&] { c->conn.events->kick(c); },
	          [&] { c->conn.events->failed(c, UCLIENT_ERROR_UNKNOWN); });
}

// Makes fd the connection's socket, owned by its stream and named to the
// loop by its watch.
void watch_socket(uclient_impl *c, int fd)
{
	connection &n = c->conn;
	n.link.stream = transport(fd);
	n.watch.owner = n.peer_timer.owner = n.kick.owner = c;
	n.watch.fd = {};
	n.watch.fd.fd = fd;
	n.watch.fd.cb = on_fd;
	n.peer_timer.t.cb = on_peer_timeout;
	n.kick.t.cb = on_kick;
}

// Closes the connection whatever its phase, leaving the public record's
// eof as it is. The watch goes before the socket, whose number a new
// socket may take.
void shut(uclient_impl *c)
{
	connection &n = c->conn;
	uloop_fd_delete(&n.watch.fd);
	uloop_timeout_cancel(&n.peer_timer.t);
	uloop_timeout_cancel(&n.kick.t);
	// A fresh link holds nothing else (a request's set-up closes the link
	// more than once).
	if (n.link.phase != phase::closed || n.link.stream.fd >= 0)
		n.link = {};
}

// Starts the tunnel or TLS on the link's new socket.
int start_link(uclient_impl *c)
{
	link_state &l = link_of(c);
	bool https = c->target.scheme == "https";
	if (c->has_proxy && https) {
		const url_parts &p = c->proxy;
		l.phase = phase::tunnel;
		l.tunnel.out = connect_head(c->target, p.has_userinfo ? &p.userinfo : nullptr);
		l.tunnel.parser = parser_new(&l.tunnel.unused_body, nullptr, true);
		connection_arm_timer(c);
	} else if (https) {
		if (start_handshake(c) < 0) {
			shut(c);
			return connect_no_tls;
		}
	} else {
		// An open stream waits for nothing until the request.
		l.phase = phase::open;
		return 0;
	}
	connection_watch(c);
	if (!connection_watched(c)) {
		shut(c);
		return -1;
	}
	return 0;
}

} // namespace

int connection_dial(uclient_impl *c, const url_parts &via)
{
	return connect_host(via.host.c_str(), via.port.c_str(), c->family, c->cl->timeout_msecs,
	                    &c->cl->remote_addr);
}

int connection_open(uclient_impl *c, int fd, const connection_events *events)
{
	shut(c);
	c->conn.events = events;
	watch_socket(c, fd);
	return start_link(c);
}

void connection_resume(uclient_impl *c, const connection_events *events)
{
	c->conn.events = events;
	link_state &l = link_of(c);
	l.phase = phase::open;
	l.reused = true;
}

bool connection_replace(uclient_impl *c)
{
	shut(c);
	int fd = connection_dial(c, c->has_proxy ? c->proxy : c->target);
	if (fd < 0)
		return false;
	watch_socket(c, fd);
	return start_link(c) == 0;
}

void connection_close(uclient_impl *c)
{
	phase p = link_of(c).phase;
	if (p == phase::kept)
		return;
	shut(c);
	if (p != phase::closed)
		c->cl->eof = true;
}

void connection_end(uclient_impl *c)
{
	shut(c);
}

void connection_park(uclient_impl *c)
{
	connection &n = c->conn;
	uloop_timeout_cancel(&n.peer_timer.t);
	uloop_timeout_cancel(&n.kick.t);
	n.link.phase = phase::kept;
	n.link.reused = false;
	c->cl->eof = true;
	// The watch is mostly reading already and stays without a call. One
	// the response's end took away (the caller held body bytes then) stays
	// off: the socket is looked at when taken (reuse.cc).
	if (connection_watched(c) && uloop_fd_add(&n.watch.fd, ULOOP_READ) < 0)
		uloop_fd_delete(&n.watch.fd);
}

bool connection_kept(const uclient_impl *c)
{
	return c->conn.link.phase == phase::kept;
}

transport *connection_stream(uclient_impl *c)
{
	return &link_of(c).stream;
}

void connection_arm_timer(uclient_impl *c)
{
	uloop_timeout_set(&c->conn.peer_timer.t, c->cl->timeout_msecs);
}

void connection_watch(uclient_impl *c)
{
	const link_state &l = link_of(c);
	unsigned int flags = 0;
	switch (l.phase) {
	case phase::closed:
		break;
	case phase::tunnel:
		flags = l.tunnel.out_pos < l.tunnel.out.size() ? ULOOP_WRITE : ULOOP_READ;
		break;
	case phase::handshake:
		flags = l.handshake_wants_write ? ULOOP_WRITE : ULOOP_READ;
		break;
	case phase::open:
		flags = c->conn.events->wanted(c);
		break;
	case phase::kept:
		flags = ULOOP_READ;
		break;
	}
	// The loop makes no call for a watch whose events stay the same.
	if (flags)
		uloop_fd_add(&c->conn.watch.fd, flags);
	else
		uloop_fd_delete(&c->conn.watch.fd);
}

bool connection_watched(const uclient_impl *c)
{
	return c->conn.watch.fd.registered;
}

void connection_kick(uclient_impl *c)
{
	uloop_timeout_set(&c->conn.kick.t, 0);
}

} // namespace uclient_detail
