// The connection engine: connect, proxy tunnel, TLS handshake, request
// writing and response reading, all driven by the event loop.
//
// Every callback may end the request and start another on the same client,
// so each step that calls back checks the generation afterwards and
// touches nothing of the request when it has moved on.
#include <algorithm>
#include <cstring>

#include "client_impl.h"
#include "connect.h"

using namespace uclient_detail;

namespace
{

constexpr int tls_reads_per_event = 16;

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
	return c->parser && !parser_done(c->parser.get()) && !c->held.full() &&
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

void end_with_eof(uclient_impl *c, bool complete)
{
	close_stream(c);
	c->cl->data_eof = complete;
	unsigned gen = ++c->generation;
	if (c->cl->cb && c->cl->cb->data_eof)
		c->cl->cb->data_eof(c->cl);
	// Bytes the caller left unread go now, unless it already moved on.
	if (alive(c, gen))
		reset_request(c);
}

// Calls data_read while bytes are held; false when the request is gone.
bool deliver_data(uclient_impl *c)
{
	if (!c->held.held() || !c->cl->cb || !c->cl->cb->data_read)
		return true;
	unsigned gen = c->generation;
	c->delivering = true;
	c->cl->cb->data_read(c->cl);
	if (!alive(c, gen))
		return false;
	c->delivering = false;
	return true;
}

void compact_rx(uclient_impl *c)
{
	if (c->rx_rd == c->rx_len) {
		c->rx_rd = c->rx_len = 0;
	} else if (c->rx_rd > 0) {
		std::memmove(c->rx.get(), c->rx.get() + c->rx_rd, c->rx_len - c->rx_rd);
		c->rx_len -= c->rx_rd;
		c->rx_rd = 0;
	}
}

bool header_complete(uclient_impl *c)
{
	c->cl->status_code = parser_status(c->parser.get());
	c->header_delivered = true;
	if (!c->cl->cb || !c->cl->cb->header_done)
		return true;
	unsigned gen = c->generation;
	c->cl->cb->header_done(c->cl);
	return alive(c, gen);
}

// Parses what rx holds and calls back; false when the request is gone.
bool process(uclient_impl *c)
{
	for (;;) {
		size_t used = 0;
		parse_result r = parser_feed(c->parser.get(), c->rx.get() + c->rx_rd,
		                             c->rx_len - c->rx_rd, &used);
		c->rx_rd += used;
		c->cl->meta = c->meta.head;
		if (r == parse_result::header_done) {
			if (!header_complete(c))
				return false;
			continue;
		}
		// Body bytes parsed before a fault are the caller's all the same.
		bool had_body = c->held.full();
		if (!deliver_data(c))
			return false;
		if (r == parse_result::bad) {
			end_with_error(c, UCLIENT_ERROR_BAD_RESPONSE);
			return false;
		}
		if (r == parse_result::done) {
			end_with_eof(c, true);
			return false;
		}
		// Held bytes stay where they are in rx until the caller takes them.
		if (c->held.full())
			return true;
		if (had_body && c->rx_rd < c->rx_len)
			continue;
		compact_rx(c);
		return true;
	}
}

bool at_end_of_stream(uclient_impl *c, bool failed)
{
	if (!c->header_delivered) {
		end_with_error(c, UCLIENT_ERROR_CONNECT);
		return false;
	}
	end_with_eof(c, !failed && parser_finish_at_eof(c->parser.get()));
	return false;
}

// Reads from the stream; false when the request is gone.
bool read_some(uclient_impl *c)
{
	c->tls_read_wants_write = false;
	int rounds = c->stream.session ? tls_reads_per_event : 1;
	for (int i = 0; i < rounds && can_read(c); i++) {
		size_t room = rx_capacity - c->rx_len;
		int n = transport_read(&c->stream, c->rx.get() + c->rx_len, room);
		if (n == IO_WANT_READ)
			return true;
		if (n == IO_WANT_WRITE) {
			c->tls_read_wants_write = true;
			return true;
		}
		if (n <= 0)
			return at_end_of_stream(c, n < 0);
		c->rx_len += static_cast<size_t>(n);
		arm_peer_timer(c);
		if (!process(c))
			return false;
	}
	// A TLS session may hold decrypted bytes the socket no longer signals.
	if (c->stream.session && can_read(c))
		uloop_timeout_set(&c->kick.t, 0);
	return true;
}

// Writes the request; false when the request is gone.
bool write_some(uclient_impl *c)
{
	c->tls_write_wants_read = false;
	while (out_pending(c) && !c->write_failed) {
		int n = transport_write(&c->stream, c->out.data() + c->out_pos,
		                        c->out.size() - c->out_pos);
		if (n == IO_WANT_WRITE)
			return true;
		if (n == IO_WANT_READ) {
			c->tls_write_wants_read = true;
			return true;
		}
		// The peer may have answered already and closed; reading tells.
		if (n < 0) {
			c->write_failed = true;
		} else {
			c->out_pos += static_cast<size_t>(n);
			arm_peer_timer(c);
		}
	}
	if (c->write_failed || c->sent)
		return true;
	c->sent = true;
	if (!c->cl->cb || !c->cl->cb->data_sent)
		return true;
	unsigned gen = c->generation;
	c->cl->cb->data_sent(c->cl);
	return alive(c, gen);
}

void step_open(uclient_impl *c)
{
	if (!c->requested)
		return;
	if (!write_some(c))
		return;
	read_some(c);
}

void begin_open(uclient_impl *c)
{
	c->phase = phase::open;
	if (c->requested) {
		c->out = std::move(c->pending_head);
		c->out_pos = 0;
		arm_peer_timer(c);
	}
	step_open(c);
}

// Reports a certificate fault; false when the request must not go on.
bool certificate_fault(uclient_impl *c, int code)
{
	unsigned gen = c->generation;
	if (c->cl->cb && c->cl->cb->error)
		c->cl->cb->error(c->cl, code);
	if (!alive(c, gen))
		return false;
	if (c->require_validation) {
		session_drop(c);
		return false;
	}
	return true;
}

void step_handshake(uclient_impl *c)
{
	int r = transport_handshake(&c->stream);
	if (r == IO_WANT_READ || r == IO_WANT_WRITE) {
		c->handshake_wants_write = r == IO_WANT_WRITE;
		return;
	}
	if (r != 0) {
		end_with_error(c, UCLIENT_ERROR_CONNECT);
		return;
	}
	unsigned int faults = transport_verify(&c->stream);
	if ((faults & USTREAM_SSL_CERT_INVALID) &&
	    !certificate_fault(c, UCLIENT_ERROR_SSL_INVALID_CERT))
		return;
	if ((faults & USTREAM_SSL_CERT_HOST_MISMATCH) &&
	    !certificate_fault(c, UCLIENT_ERROR_SSL_CN_MISMATCH))
		return;
	begin_open(c);
}

void begin_tls(uclient_impl *c)
{
	if (transport_start_tls(&c->stream, c->ssl_ops, c->ssl_ctx, c->target.host.c_str()) < 0) {
		end_with_error(c, UCLIENT_ERROR_CONNECT);
		return;
	}
	c->phase = phase::handshake;
	c->handshake_wants_write = true;
	arm_peer_timer(c);
	step_handshake(c);
}

// The proxy's answer to CONNECT: a 2xx opens the tunnel.
void step_tunnel(uclient_impl *c)
{
	while (out_pending(c)) {
		int n = transport_write(&c->stream, c->out.data() + c->out_pos,
		                        c->out.size() - c->out_pos);
		if (n == IO_WANT_WRITE)
			return;
		if (n < 0)
			return end_with_error(c, UCLIENT_ERROR_CONNECT);
		c->out_pos += static_cast<size_t>(n);
	}
	int n = transport_read(&c->stream, c->rx.get() + c->rx_len, rx_capacity - c->rx_len);
	if (n == IO_WANT_READ)
		return;
	if (n <= 0)
		return end_with_error(c, UCLIENT_ERROR_CONNECT);
	c->rx_len += static_cast<size_t>(n);
	arm_peer_timer(c);
	size_t used = 0;
	parse_result r = parser_feed(c->tunnel_parser.get(), c->rx.get(), c->rx_len, &used);
	c->cl->meta = c->meta.head;
	if (r == parse_result::more)
		return;
	int status = parser_status(c->tunnel_parser.get());
	// Nothing may follow the answer before our TLS hello.
	if (r != parse_result::header_done || status / 100 != 2 || used != c->rx_len)
		return end_with_error(c, UCLIENT_ERROR_CONNECT);
	c->tunnel_parser.reset();
	c->rx_len = 0;
	c->out.clear();
	c->out_pos = 0;
	begin_tls(c);
}

void on_fd(uloop_fd *u, unsigned int)
{
	uclient_impl *c = reinterpret_cast<fd_watch *>(u)->owner;
	unsigned gen = c->generation;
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

void on_kick(uloop_timeout *t)
{
	uclient_impl *c = reinterpret_cast<timer *>(t)->owner;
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

bool ensure_buffers(uclient_impl *c)
{
	if (!c->rx)
		c->rx.reset(new (std::nothrow) char[rx_capacity]);
	return c->rx != nullptr;
}

} // namespace

namespace uclient_detail
{

void session_drop(uclient_impl *c)
{
	close_stream(c);
	reset_request(c);
	c->generation++;
}

int session_connect(uclient_impl *c)
{
	session_drop(c);
	bool https = c->target.scheme == "https";
	// A proxy is spoken to in plain HTTP; an https proxy URL is refused
	// rather than used without the TLS it asks for.
	if (c->url_refused || (https && (!c->ssl_ops || !c->ssl_ctx)) ||
	    (c->has_proxy && c->proxy.scheme != "http") || !ensure_buffers(c))
		return -1;
	const url_parts &via = c->has_proxy ? c->proxy : c->target;
	uclient *cl = c->cl;
	int fd = connect_host(via.host.c_str(), via.port.c_str(), c->family, cl->timeout_msecs,
	                      &cl->remote_addr);
	if (fd < 0)
		return -1;
	c->stream.fd = fd;
	c->watch.fd = {};
	c->watch.fd.fd = fd;
	c->watch.fd.cb = on_fd;
	c->peer_timer.t.cb = on_peer_timeout;
	c->kick.t.cb = on_kick;
	cl->eof = cl->data_eof = false;
	cl->status_code = 0;
	if (c->has_proxy && https) {
		const url_parts &p = c->proxy;
		c->phase = phase::tunnel;
		c->out = connect_head(c->target, p.has_userinfo ? &p.userinfo : nullptr);
		c->tunnel_parser = parser_new(&c->held, &c->meta, true);
		arm_peer_timer(c);
	} else if (https) {
		if (transport_start_tls(&c->stream, c->ssl_ops, c->ssl_ctx,
		                        c->target.host.c_str()) < 0) {
			close_stream(c);
			return -1;
		}
		c->phase = phase::handshake;
		c->handshake_wants_write = true;
		arm_peer_timer(c);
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
	request_spec spec = {&c->method,
	                     &c->target,
	                     plain_proxy,
	                     target_credentials(c),
	                     plain_proxy && p.has_userinfo ? &p.userinfo : nullptr,
	                     &c->headers,
	                     c->body.size(),
	                     has_body};
	std::string text = request_head(spec) + c->body;
	c->sent_body = std::move(c->body);
	c->body.clear();
	c->parser = parser_new(&c->held, &c->meta, c->method == "HEAD");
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
