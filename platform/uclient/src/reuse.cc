// Persistent connections: plain http without a proxy, GET and HEAD. A
// response complete by its own framing, allowing keep-alive and followed
// by nothing leaves its connection idle in kept_connection, parked in the
// loop's watch; the next connect to the same host, port and family takes it
// unless the server has closed it or sent anything meanwhile. The loop
// reports that for a parked socket, so only one that lost its watch (its
// response ended while the caller held body bytes) is polled. A server that
// closes in the instant before the request goes out costs a resend.
#include "reuse.h"

#include <poll.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "connection.h"

namespace uclient_detail
{

bool may_keep_alive(const uclient_impl *c)
{
	// As views: a length and a few bytes compared, without a library call.
	std::string_view m = c->setup.method;
	return !c->has_proxy && std::string_view(c->target.scheme) == "http" &&
	       (m == "GET" || m == "HEAD");
}

// True when the server has neither closed fd nor sent anything on it.
bool quiet(const uclient_impl *c, int fd)
{
	if (connection_parked(c))
		return true;
	pollfd p = {fd, POLLIN | POLLRDHUP, 0};
	return poll(&p, 1, 0) == 0;
}

int reuse_take(uclient_impl *c)
{
	kept_connection &k = c->kept;
	if (k.fd < 0)
		return -1;
	if (!may_keep_alive(c) || k.host != c->target.host || k.port != c->target.port ||
	    k.family != c->family || !quiet(c, k.fd)) {
		reuse_drop(c);
		return -1;
	}
	int fd = std::exchange(k.fd, -1);
	c->cl->remote_addr = k.addr;
	return fd;
}

void reuse_keep_or_close(uclient_impl *c)
{
	// Only a message whose end the framing told, with nothing after it,
	// leaves the connection at the start of the next response.
	const exchange_state &r = c->req;
	transport &stream = c->conn.link.stream;
	bool keep = stream.fd >= 0 && !stream.session && may_keep_alive(c) && !r.write_failed &&
	            r.out_pos == r.out_len && r.parser && parser_done(r.parser) &&
	            parser_keep_alive(r.parser) && r.rx_rd == r.rx_len;
	if (keep) {
		reuse_drop(c);
		// Filled before the socket leaves the stream: copying the host and
		// port may fail, and then kept.fd is -1 and the stream still owns
		// the socket. The strings keep their buffers from URL to URL.
		kept_connection &k = c->kept;
		k.host = c->target.host;
		k.port = c->target.port;
		k.family = c->family;
		k.addr = c->cl->remote_addr;
		k.fd = connection_park(c);
		return;
	}
	connection_close(c);
}

void reuse_drop(uclient_impl *c)
{
	if (c->kept.fd < 0)
		return;
	connection_unpark(c);
	close(c->kept.fd);
	c->kept.fd = -1;
}

bool reuse_settle_method(uclient_impl *c)
{
	return !c->conn.link.reused || may_keep_alive(c) || connection_replace(c);
}

} // namespace uclient_detail
