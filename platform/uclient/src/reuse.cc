// Persistent connections: GET, on every route (plain, TLS, through
// a proxy or its CONNECT tunnel). A response complete by its own framing,
// allowing keep-alive and followed by nothing leaves its connection idle,
// still in the loop's watch for reading, so the loop tells when the peer
// closes or sends anything; the next connect with the same route takes it
// unless the stream (for TLS, the session) tells it is no longer quiet. The
// stream is asked each time: the caller takes a kept connection back within
// the callback chain that kept it, before the loop could report it. A
// server that closes in the instant before the request goes out costs a
// resend (exchange.cc).
#include "reuse.h"

#include "connection.h"

namespace uclient_detail
{
namespace
{

bool same_route(const kept_route &k, const route &r)
{
	return k.host == r.host && k.port == r.port && k.proxy_host == r.proxy_host &&
	       k.proxy_port == r.proxy_port && k.mode == r.mode;
}

// True when the peer of the kept connection has neither closed it nor sent
// anything since its last response.
bool quiet(uclient_impl *c)
{
	return transport_quiet(connection_stream(c));
}

} // namespace

bool may_keep_alive(std::string_view method)
{
	// As a view: a length and a few bytes compared, without a library call.
	return method == "GET";
}

bool reuse_take(uclient_impl *c, const route &r, const connection_events *events)
{
	if (!connection_kept(c))
		return false;
	if (!same_route(c->kept, r) || !quiet(c)) {
		reuse_drop(c);
		return false;
	}
	c->cl->remote_addr = c->kept.addr;
	connection_resume(c, events);
	return true;
}

void reuse_keep_or_close(uclient_impl *c, const route &r, bool reusable)
{
	const transport *stream = connection_stream(c);
	if (!reusable || stream->fd < 0 || !transport_can_idle(stream)) {
		connection_close(c);
		return;
	}
	// The route is copied before the connection is parked: copying may
	// fail, and then the connection is closed as it would be without.
	kept_route &k = c->kept;
	k.host = r.host;
	k.port = r.port;
	k.proxy_host = r.proxy_host;
	k.proxy_port = r.proxy_port;
	k.mode = r.mode;
	k.addr = c->cl->remote_addr;
	connection_park(c);
}

void reuse_check_kept(uclient_impl *c)
{
	if (!transport_quiet(connection_stream(c)))
		reuse_drop(c);
}

void reuse_drop(uclient_impl *c)
{
	if (connection_kept(c))
		connection_end(c);
}

bool reuse_settle_method(uclient_impl *c, std::string_view method)
{
	return !c->conn.link.reused || may_keep_alive(method) || connection_replace(c);
}

} // namespace uclient_detail
