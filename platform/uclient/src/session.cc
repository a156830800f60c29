// The connection engine: connecting, the loop's watches and timers, and
// the state of a request. The exchange itself is in exchange.cc, the proxy
// tunnel and TLS set-up in handshake.cc.
//
// Every callback may end the request and start another on the same client,
// so each step that calls back checks the generation afterwards and
// touches nothing of the request when it has moved on.
#include "session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "boundary.h"
#include "client.h"
#include "connect.h"
#include "exchange.h"
#include "handshake.h"

namespace uclient_detail
{

bool alive(const uclient_impl *c, unsigned gen)
{
	return c->generation == gen;
}

bool out_pending(const uclient_impl *c)
{
	return c->out_pos < c->out.size();
}

void arm_peer_timer(uclient_impl *c)
{
	uloop_timeout_set(&c->peer_timer.t, c->cl->timeout_msecs);
}

bool can_read(const uclient_impl *c)
{
	return c->parser && !parser_done(c->parser.get()) && c->held.empty() &&
	       c->rx_len < rx_capacity;
}

void update_watch(uclient_impl *c)
{
	unsigned int flags = 0;
	switch (c->phase) {
	case phase::idle:
		break;
	case phase::tunnel:
		flags = out_pending(c) ? ULOOP_WRITE : ULOOP_READ;
		break;
	case phase::handshake:
		flags = c->handshake_wants_write ? ULOOP_WRITE : ULOOP_READ;
		break;
	case phase::open:
		if (out_pending(c) && !c->write_failed)
			flags |= c->tls_write_wants_read ? ULOOP_READ : ULOOP_WRITE;
		if (can_read(c))
			flags |= c->tls_read_wants_write ? ULOOP_WRITE : ULOOP_READ;
		break;
	}
	if (!flags)
		uloop_fd_delete(&c->watch.fd);
	else if (!c->watch.fd.registered || c->watch.fd.flags != flags)
		uloop_fd_add(&c->watch.fd, flags);
}

void close_stream(uclient_impl *c)
{
	uloop_fd_delete(&c->watch.fd);
	uloop_timeout_cancel(&c->peer_timer.t);
	uloop_timeout_cancel(&c->kick.t);
	transport_close(&c->stream);
	if (c->phase != phase::idle)
		c->cl->eof = true;
	c->phase = phase::idle;
}

void reset_request(uclient_impl *c)
{
	c->requested = c->write_failed = c->header_delivered = c->sent = c->delivering = false;
	c->reused = c->answered = false;
	c->tls_read_wants_write = c->tls_write_wants_read = c->handshake_wants_write = false;
	c->pending_head.clear();
	c->out.clear();
	c->out_pos = 0;
	c->rx_rd = c->rx_len = 0;
	c->held = {};
	c->parser.reset();
	c->tunnel_parser.reset();
}

void end_with_error(uclient_impl *c, int code)
{
	close_stream(c);
	reset_request(c);
	c->generation++;
	if (c->cl->cb && c->cl->cb->error)
		c->cl->cb->error(c->cl, code);
}

bool may_keep_alive(const uclient_impl *c)
{
	return !c->has_proxy && c->target.scheme == "http" &&
	       (c->method == "GET" || c->method == "HEAD");
}

void drop_idle(uclient_impl *c)
{
	if (c->idle_fd >= 0)
		close(c->idle_fd);
	c->idle_fd = -1;
}

void keep_or_close_stream(uclient_impl *c)
{
	// Only a message whose end the framing told, with nothing after it,
	// leaves the connection at the start of the next response.
	bool keep = c->requested && c->stream.fd >= 0 && !c->stream.session && may_keep_alive(c) &&
	            !c->write_failed && !out_pending(c) && c->parser &&
	            parser_done(c->parser.get()) && parser_keep_alive(c->parser.get()) &&
	            c->rx_rd == c->rx_len;
	if (!keep) {
		close_stream(c);
		return;
	}
	drop_idle(c);
	c->idle_fd = c->stream.fd;
	c->idle_host = c->target.host;
	c->idle_port = c->target.port;
	c->idle_family = c->family;
	c->idle_addr = c->cl->remote_addr;
	c->stream.fd = -1;
	close_stream(c);
}

namespace
{

void step_fd(uclient_impl *c, unsigned int events)
{
	unsigned gen = c->generation;
	// Bytes arrived (or the end, which the step meets): the peer is not
	// stalled, though TLS may still wait for the rest of a record.
	if (events & ULOOP_READ)
		arm_peer_timer(c);
	switch (c->phase) {
	case phase::idle:
		break;
	case phase::tunnel:
		step_tunnel(c);
		break;
	case phase::handshake:
		step_handshake(c);
		break;
	case phase::open:
		step_open(c);
		break;
	}
	if (alive(c, gen))
		update_watch(c);
}

void on_peer_timeout(uloop_timeout *t)
{
	end_with_error(reinterpret_cast<timer *>(t)->owner, UCLIENT_ERROR_TIMEDOUT);
}

void step_kick(uclient_impl *c)
{
	unsigned gen = c->generation;
	if (c->phase == phase::open && c->parser && !process(c))
		return;
	if (!alive(c, gen))
		return;
	if (c->phase == phase::open)
		step_open(c);
	if (alive(c, gen))
		update_watch(c);
}

// The loop's handlers are the client's boundary inside uloop_run: a step
// that runs out of memory ends the request with UCLIENT_ERROR_UNKNOWN.
void on_fd(uloop_fd *u, unsigned int events)
{
	uclient_impl *c = reinterpret_cast<fd_watch *>(u)->owner;
	contained([&] { step_fd(c, events); }, [&] { end_with_error(c, UCLIENT_ERROR_UNKNOWN); });
}

void on_kick(uloop_timeout *t)
{
	uclient_impl *c = reinterpret_cast<timer *>(t)->owner;
	contained([&] { step_kick(c); }, [&] { end_with_error(c, UCLIENT_ERROR_UNKNOWN); });
}

bool ensure_buffers(uclient_impl *c)
{
	if (!c->rx)
		c->rx.reset(new (std::nothrow) char[rx_capacity]);
	return c->rx != nullptr;
}

// The kept connection when it suits the current target and the server has
// neither closed it nor sent anything since; -1 otherwise (it is closed).
int take_idle(uclient_impl *c)
{
	int fd = c->idle_fd;
	c->idle_fd = -1;
	if (fd < 0)
		return -1;
	pollfd p = {fd, POLLIN | POLLRDHUP, 0};
	if (!may_keep_alive(c) || c->idle_host != c->target.host ||
	    c->idle_port != c->target.port || c->idle_family != c->family || poll(&p, 1, 0) != 0) {
		close(fd);
		return -1;
	}
	c->cl->remote_addr = c->idle_addr;
	return fd;
}

void watch_stream(uclient_impl *c, int fd)
{
	c->stream.fd = fd;
	c->watch.fd = {};
	c->watch.fd.fd = fd;
	c->watch.fd.cb = on_fd;
	c->peer_timer.t.cb = on_peer_timeout;
	c->kick.t.cb = on_kick;
}

// Replaces the plain connection in flight with a new one to the target.
bool reconnect(uclient_impl *c)
{
	c->reused = false;
	uloop_fd_delete(&c->watch.fd);
	transport_close(&c->stream);
	uclient *cl = c->cl;
	int fd = connect_host(c->target.host.c_str(), c->target.port.c_str(), c->family,
	                      cl->timeout_msecs, &cl->remote_addr);
	if (fd < 0)
		return false;
	watch_stream(c, fd);
	return true;
}

} // namespace

bool resend_on_new_connection(uclient_impl *c)
{
	if (!reconnect(c))
		return false;
	c->out_pos = 0;
	c->write_failed = false;
	arm_peer_timer(c);
	update_watch(c);
	return c->watch.fd.registered;
}

void session_drop(uclient_impl *c)
{
	close_stream(c);
	reset_request(c);
	c->generation++;
}

int session_connect(uclient_impl *c)
{
	session_drop(c);
	c->tls_refused = false;
	bool https = c->target.scheme == "https";
	// A proxy is spoken to in plain HTTP; an https proxy URL is refused
	// rather than used without the TLS it asks for.
	if (c->url_refused || (https && (!c->ssl_ops || !c->ssl_ctx)) ||
	    (c->has_proxy && c->proxy.scheme != "http") || !ensure_buffers(c))
		return -1;
	const url_parts &via = c->has_proxy ? c->proxy : c->target;
	uclient *cl = c->cl;
	int fd = take_idle(c);
	c->reused = fd >= 0;
	if (fd < 0)
		fd = connect_host(via.host.c_str(), via.port.c_str(), c->family, cl->timeout_msecs,
		                  &cl->remote_addr);
	if (fd < 0)
		return -1;
	watch_stream(c, fd);
	cl->eof = cl->data_eof = false;
	cl->status_code = 0;
	if (c->has_proxy && https) {
		const url_parts &p = c->proxy;
		c->phase = phase::tunnel;
		c->out = connect_head(c->target, p.has_userinfo ? &p.userinfo : nullptr);
		c->tunnel_parser = parser_new(&c->held, &c->meta, true);
		arm_peer_timer(c);
	} else if (https) {
		if (start_handshake(c) < 0) {
			c->tls_refused = true;
			close_stream(c);
			return -1;
		}
	} else {
		c->phase = phase::open;
	}
	update_watch(c);
	if (c->phase != phase::open && !c->watch.fd.registered) {
		session_drop(c);
		return -1;
	}
	return 0;
}

int session_request(uclient_impl *c)
{
	if (c->phase == phase::idle || c->requested)
		return -1;
	bool plain_proxy = c->has_proxy && c->target.scheme == "http";
	const url_parts &p = c->proxy;
	bool has_body = !c->body.empty() || c->method == "POST" || c->method == "PUT";
	// The method is set after connecting: one that must not be sent twice
	// goes on a new connection, which a stale kept one could not be.
	if (c->reused && !may_keep_alive(c) && !reconnect(c)) {
		session_drop(c);
		return -1;
	}
	request_head_parts head = {&c->method,
	                           &c->target,
	                           plain_proxy,
	                           target_credentials(c),
	                           plain_proxy && p.has_userinfo ? &p.userinfo : nullptr,
	                           &c->headers,
	                           c->body.size(),
	                           has_body,
	                           may_keep_alive(c)};
	std::string text = request_head(head) + c->body;
	parser_ptr parser = parser_new(&c->held, &c->meta, c->method == "HEAD");
	c->sent_body = std::move(c->body);
	c->body.clear();
	c->parser = std::move(parser);
	c->cl->meta = c->meta.head;
	c->cl->status_code = 0;
	c->requested = true;
	if (c->phase == phase::open) {
		c->out = std::move(text);
		c->out_pos = 0;
	} else {
		c->pending_head = std::move(text);
	}
	arm_peer_timer(c);
	update_watch(c);
	if (!c->watch.fd.registered) {
		session_drop(c);
		return -1;
	}
	return 0;
}

void session_resume(uclient_impl *c)
{
	// Inside data_read the engine goes on by itself once the caller returns.
	if (c->phase == phase::open && c->requested && !c->delivering)
		uloop_timeout_set(&c->kick.t, 0);
}

} // namespace uclient_detail
