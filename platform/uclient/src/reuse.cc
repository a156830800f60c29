// Persistent connections: plain http without a proxy, GET and HEAD. A
// response complete by its own framing, allowing keep-alive and followed
// by nothing leaves its connection idle in kept_connection (unwatched); the
// next connect to the same host, port and family takes it when the server
// has neither closed it nor sent anything meanwhile.
#include "reuse.h"

#include <poll.h>
#include <unistd.h>

#include "connection.h"

namespace uclient_detail
{

bool may_keep_alive(const uclient_impl *c)
{
	const std::string &m = c->setup.method;
	return !c->has_proxy && c->target.scheme == "http" && (m == "GET" || m == "HEAD");
}

int reuse_take(uclient_impl *c)
{
	kept_connection &k = c->kept;
	int fd = k.fd;
	k.fd = -1;
	if (fd < 0)
		return -1;
	pollfd p = {fd, POLLIN | POLLRDHUP, 0};
	if (!may_keep_alive(c) || k.host != c->target.host || k.port != c->target.port ||
	    k.family != c->family || poll(&p, 1, 0) != 0) {
		close(fd);
		return -1;
	}
	c->cl->remote_addr = k.addr;
	return fd;
}

void reuse_keep_or_close(uclient_impl *c)
{
	// Only a message whose end the framing told, with nothing after it,
	// leaves the connection at the start of the next response.
	const exchange_state &r = c->req;
	transport &stream = c->conn.link.stream;
	bool keep = r.requested && stream.fd >= 0 && !stream.session && may_keep_alive(c) &&
	            !r.write_failed && r.out_pos == r.out.size() && r.parser &&
	            parser_done(r.parser.get()) && parser_keep_alive(r.parser.get()) &&
	            r.rx_rd == r.rx_len;
	if (keep) {
		reuse_drop(c);
		// The kept record is filled before the socket leaves the stream:
		// copying the host and port may fail, and the stream still owns it.
		kept_connection next = {-1, c->target.host, c->target.port, c->family,
		                        c->cl->remote_addr};
		next.fd = stream.fd;
		stream.fd = -1;
		c->kept = std::move(next);
	}
	connection_close(c);
}

void reuse_drop(uclient_impl *c)
{
	if (c->kept.fd >= 0)
		close(c->kept.fd);
	c->kept.fd = -1;
}

bool reuse_settle_method(uclient_impl *c)
{
	return !c->conn.link.reused || may_keep_alive(c) || connection_replace(c);
}

bool reuse_resend(uclient_impl *c)
{
	if (!connection_replace(c))
		return false;
	c->req.out_pos = 0;
	c->req.write_failed = false;
	connection_arm_timer(c);
	connection_watch(c);
	return connection_watched(c);
}

} // namespace uclient_detail
