// One request and its response: the request written on the open stream,
// the response read, parsed and handed to the caller's callbacks.
//
// Every callback may end the request and start another on the same client,
// so each step calls back through call_back (client_impl.h) and touches
// nothing of the request when it has moved on.
#include "exchange.h"

#include <cstring>
#include <new>

#include "connection.h"
#include "reuse.h"

namespace uclient_detail
{
namespace
{

constexpr int tls_reads_per_event = 16;
// The most of a redirect's body read to keep its connection.
constexpr size_t drain_limit = 16 * 1024;

bool out_pending(const uclient_impl *c)
{
	return c->req.out_pos < c->req.out_len;
}

// True when the response may take more bytes from the peer now.
bool can_read(const uclient_impl *c)
{
	const exchange_state &r = c->req;
	return r.parser && !parser_done(r.parser) && r.held.empty() && r.rx_len < rx_capacity;
}

bool stream_open(const uclient_impl *c)
{
	return c->conn.link.phase == phase::open;
}

// The route of the current target, as views into the client's URLs. Plain
// http through a proxy goes to the proxy whatever the target (the request
// names it); https through a proxy is a tunnel to the target.
route route_of(const uclient_impl *c)
{
	route r;
	route_mode &m = r.mode;
	m.tls = std::string_view(c->target.scheme) == "https";
	if (!c->has_proxy || m.tls) {
		r.host = c->target.host;
		r.port = c->target.port;
	}
	if (c->has_proxy) {
		r.proxy_host = c->proxy.host;
		r.proxy_port = c->proxy.port;
	}
	m.family = c->family;
	if (m.tls) {
		m.ctx = c->ssl_ctx;
		m.require_validation = c->require_validation;
	}
	return r;
}

// True when the request in flight has left its connection at the start of
// the next response: written whole, sent without "Connection: close" and
// answered by a message whose framing told its end, with nothing after it.
bool exchange_reusable(const uclient_impl *c)
{
	const exchange_state &r = c->req;
	return r.keep_alive && !r.write_failed && r.out_pos == r.out_len && r.parser &&
	       parser_done(r.parser) && parser_keep_alive(r.parser) && r.rx_rd == r.rx_len;
}

// Drops the request, then reports code through the error callback.
void end_with_error(uclient_impl *c, int code)
{
	exchange_drop(c);
	call_back(c, &uclient_cb::error, code);
}

// Ends the response: closes or keeps the connection, then the data_eof
// callback.
void end_with_eof(uclient_impl *c, bool complete)
{
	reuse_keep_or_close(c, route_of(c), exchange_reusable(c));
	c->cl->data_eof = complete;
	++c->generation;
	// Bytes the caller left unread go now, unless it already moved on.
	if (call_back(c, &uclient_cb::data_eof))
		c->req = {};
}

// Calls data_read while bytes are held; false when the request is gone.
bool deliver_data(uclient_impl *c)
{
	if (c->req.held.empty())
		return true;
	c->req.delivering = true;
	if (!call_back(c, &uclient_cb::data_read))
		return false;
	c->req.delivering = false;
	return true;
}

void compact_rx(uclient_impl *c)
{
	exchange_state &r = c->req;
	if (r.rx_rd == r.rx_len) {
		r.rx_rd = r.rx_len = 0;
	} else if (r.rx_rd > 0) {
		std::memmove(c->rx.get(), c->rx.get() + r.rx_rd, r.rx_len - r.rx_rd);
		r.rx_len -= r.rx_rd;
		r.rx_rd = 0;
	}
}

bool header_complete(uclient_impl *c)
{
	c->cl->status_code = parser_status(c->req.parser);
	c->req.header_delivered = true;
	return call_back(c, &uclient_cb::header_done);
}

// Parses what rx holds and calls back; false when the request is gone.
bool process(uclient_impl *c)
{
	exchange_state &r = c->req;
	for (;;) {
		size_t used = 0;
		parse_result p =
		    parser_feed(r.parser, c->rx.get() + r.rx_rd, r.rx_len - r.rx_rd, &used);
		r.rx_rd += used;
		c->cl->meta = c->meta.head;
		if (p == parse_result::header_done) {
			if (!header_complete(c))
				return false;
			continue;
		}
		// Body bytes parsed before a fault are the caller's all the same.
		bool had_body = !r.held.empty();
		if (!deliver_data(c))
			return false;
		if (p == parse_result::bad) {
			end_with_error(c, UCLIENT_ERROR_BAD_RESPONSE);
			return false;
		}
		if (p == parse_result::done) {
			end_with_eof(c, true);
			return false;
		}
		// Held bytes stay where they are in rx until the caller takes them.
		if (!r.held.empty())
			return true;
		if (had_body && r.rx_rd < r.rx_len)
			continue;
		compact_rx(c);
		// A line (a chunk size, a trailer) longer than the whole buffer.
		if (r.rx_len == rx_capacity) {
			end_with_error(c, UCLIENT_ERROR_BAD_RESPONSE);
			return false;
		}
		return true;
	}
}

// Reads the rest of the response's body and drops it, when that is framed,
// at most drain_limit bytes and there without a wait for the peer; true
// when the response has then ended leaving its connection reusable.
bool drain_body(uclient_impl *c)
{
	exchange_state &r = c->req;
	if (!r.parser || !r.header_delivered || !parser_keep_alive(r.parser))
		return false;
	uint64_t left = parser_length_left(r.parser);
	if (left != UINT64_MAX && left > drain_limit)
		return false;
	size_t drained = 0;
	for (;;) {
		drained += r.held.len;
		r.held = {};
		if (drained > drain_limit)
			return false;
		size_t used = 0;
		parse_result p =
		    parser_feed(r.parser, c->rx.get() + r.rx_rd, r.rx_len - r.rx_rd, &used);
		r.rx_rd += used;
		if (p == parse_result::done)
			return exchange_reusable(c);
		if (p != parse_result::more)
			return false;
		if (!r.held.empty())
			continue;
		compact_rx(c);
		if (r.rx_len == rx_capacity)
			return false;
		int n = transport_read(connection_stream(c), c->rx.get() + r.rx_len,
		                       rx_capacity - r.rx_len);
		if (n <= 0)
			return false;
		r.rx_len += static_cast<size_t>(n);
	}
}

// Waits for the peer on the request in flight; false when the socket
// cannot be watched.
bool watch_request(uclient_impl *c)
{
	connection_arm_timer(c);
	connection_watch(c);
	return connection_watched(c);
}

// The request in flight goes out again from its first byte, on the
// connection that replaced the one it was sent on.
bool send_from_start(uclient_impl *c)
{
	c->req.out_pos = 0;
	c->req.write_failed = false;
	return watch_request(c);
}

// The stream ended (failed: with a read error). Before the headers that is
// a failed connection; after them it ends an EOF-delimited body, complete
// only when nothing failed.
bool at_end_of_stream(uclient_impl *c, bool failed)
{
	// A kept connection that the server closed before reading the request:
	// the request goes again on a new one.
	if (c->conn.link.reused && !c->req.answered) {
		if (connection_replace(c) && send_from_start(c))
			return true;
		end_with_error(c, UCLIENT_ERROR_CONNECT);
		return false;
	}
	connection_close(c);
	if (!c->req.header_delivered) {
		end_with_error(c, UCLIENT_ERROR_CONNECT);
		return false;
	}
	end_with_eof(c, !failed && parser_finish_at_eof(c->req.parser));
	return false;
}

// Reads from the stream; false when the request is gone.
bool read_some(uclient_impl *c)
{
	exchange_state &r = c->req;
	transport *stream = connection_stream(c);
	r.read_wants_write = false;
	int rounds = stream->session ? tls_reads_per_event : 1;
	for (int i = 0; i < rounds && can_read(c); i++) {
		int n = transport_read(stream, c->rx.get() + r.rx_len, rx_capacity - r.rx_len);
		if (n == IO_WANT_READ)
			return true;
		if (n == IO_WANT_WRITE) {
			r.read_wants_write = true;
			return true;
		}
		if (n <= 0)
			return at_end_of_stream(c, n < 0);
		r.rx_len += static_cast<size_t>(n);
		r.answered = true;
		connection_arm_timer(c);
		if (!process(c))
			return false;
	}
	// A TLS session may hold decrypted bytes the socket no longer signals.
	if (stream->session && can_read(c))
		connection_kick(c);
	return true;
}

// Writes what the stream takes of the request now. The caller arms the
// peer timer when bytes went out.
void write_out(uclient_impl *c)
{
	exchange_state &r = c->req;
	r.write_wants_read = false;
	while (out_pending(c) && !r.write_failed) {
		int n = transport_write(connection_stream(c), c->out.data() + r.out_pos,
		                        r.out_len - r.out_pos);
		if (n == IO_WANT_WRITE)
			return;
		if (n == IO_WANT_READ) {
			r.write_wants_read = true;
			return;
		}
		// The peer may have answered already and closed; reading tells.
		if (n < 0)
			r.write_failed = true;
		else
			r.out_pos += static_cast<size_t>(n);
	}
}

// Writes the request, then data_sent once it is out; false when the
// request is gone.
bool write_some(uclient_impl *c)
{
	exchange_state &r = c->req;
	size_t written = r.out_pos;
	write_out(c);
	if (r.out_pos != written)
		connection_arm_timer(c);
	if (out_pending(c) || r.write_failed || r.sent)
		return true;
	r.sent = true;
	return call_back(c, &uclient_cb::data_sent);
}

// The connection's events.

void on_ready(uclient_impl *c)
{
	if (!c->req.parser)
		return;
	if (!write_some(c))
		return;
	read_some(c);
}

void on_open(uclient_impl *c)
{
	if (c->req.parser)
		connection_arm_timer(c);
	on_ready(c);
}

void on_kick(uclient_impl *c)
{
	unsigned gen = c->generation;
	if (stream_open(c) && c->req.parser) {
		if (!process(c))
			return;
		on_ready(c);
	}
	if (alive(c, gen))
		connection_watch(c);
}

unsigned int wanted(const uclient_impl *c)
{
	const exchange_state &r = c->req;
	unsigned int flags = 0;
	if (out_pending(c) && !r.write_failed)
		flags |= r.write_wants_read ? ULOOP_READ : ULOOP_WRITE;
	if (can_read(c))
		flags |= r.read_wants_write ? ULOOP_WRITE : ULOOP_READ;
	return flags;
}

bool on_certificate(uclient_impl *c, int code)
{
	if (!call_back(c, &uclient_cb::error, code))
		return false;
	if (c->require_validation) {
		exchange_drop(c);
		return false;
	}
	return true;
}

const connection_events events = {
    .open = on_open,
    .ready = on_ready,
    .kick = on_kick,
    .wanted = wanted,
    .certificate = on_certificate,
    .failed = end_with_error,
    .kept_stirred = reuse_check_kept,
};

// The Host value for the current target.
const std::string &host_text(uclient_impl *c)
{
	if (same_origin(c->target, c->host_origin))
		return c->host_text;
	// Both made before either is kept, so a failure leaves no text kept
	// for an origin it does not belong to.
	url_parts origin;
	origin.scheme = c->target.scheme;
	origin.host = c->target.host;
	origin.port = c->target.port;
	std::string text = host_field(c->target);
	c->host_origin = std::move(origin);
	c->host_text = std::move(text);
	return c->host_text;
}

bool ensure_buffers(uclient_impl *c)
{
	if (!c->rx)
		c->rx.reset(new (std::nothrow) char[rx_capacity]);
	return c->rx != nullptr;
}

} // namespace

int exchange_connect(uclient_impl *c)
{
	exchange_drop(c);
	bool https = c->target.scheme == "https";
	// A proxy is spoken to in plain HTTP; an https proxy URL is refused
	// rather than used without the TLS it asks for.
	if (c->url_refused || (https && (!c->ssl_ops || !c->ssl_ctx)) ||
	    (c->has_proxy && c->proxy.scheme != "http") || !ensure_buffers(c))
		return -1;
	bool reused = reuse_take(c, route_of(c), &events);
	int fd = -1;
	if (!reused) {
		fd = connection_dial(c, c->has_proxy ? c->proxy : c->target);
		if (fd < 0)
			return -1;
	}
	c->cl->eof = c->cl->data_eof = false;
	c->cl->status_code = 0;
	return reused ? 0 : connection_open(c, fd, &events);
}

int exchange_request(uclient_impl *c)
{
	if (c->conn.link.phase == phase::closed || c->req.parser)
		return -1;
	request_setup &s = c->setup;
	if (!reuse_settle_method(c, s.method)) {
		exchange_drop(c);
		return -1;
	}
	bool plain_proxy = c->has_proxy && c->target.scheme == "http";
	const url_parts &p = c->proxy;
	bool has_body = !s.body.empty() || s.method == "POST";
	bool keep_alive = may_keep_alive(s.method);
	request_head_parts head = {&s.method,
	                           &c->target,
	                           plain_proxy,
	                           target_credentials(c),
	                           plain_proxy && p.has_userinfo ? &p.userinfo : nullptr,
	                           &s.headers,
	                           s.body.size(),
	                           has_body,
	                           keep_alive,
	                           &host_text(c)};
	// No request is in flight (checked above), so the buffer is free.
	c->out.clear();
	append_request_head(head, &c->out);
	c->out.append(s.body);
	// The request in flight starts from a fresh record; the client's parser
	// fills the record's own body buffer.
	if (c->parser)
		parser_restart(c->parser.get());
	else
		c->parser = parser_new(&c->req.held, &c->meta, false);
	c->req = {};
	exchange_state &r = c->req;
	r.parser = c->parser.get();
	r.out_len = c->out.size();
	r.keep_alive = keep_alive;
	r.sent_body = std::move(s.body);
	s.body.clear();
	c->cl->meta = c->meta.head;
	c->cl->status_code = 0;
	// An open stream takes the request at once (a new or kept socket has
	// room for it): the watch then waits for the answer only. A caller
	// waiting for data_sent has the request written, and reported, from the
	// loop, which calls back; this call may not. Watching arms the timer.
	if (stream_open(c) && !(c->cl->cb && c->cl->cb->data_sent))
		write_out(c);
	if (!watch_request(c)) {
		exchange_drop(c);
		return -1;
	}
	return 0;
}

void exchange_drain(uclient_impl *c)
{
	if (stream_open(c) && drain_body(c))
		reuse_keep_or_close(c, route_of(c), true);
	exchange_drop(c);
}

void exchange_drop(uclient_impl *c)
{
	connection_close(c);
	c->req = {};
	c->generation++;
}

void exchange_disconnect(uclient_impl *c)
{
	exchange_drop(c);
	reuse_drop(c);
}

int exchange_read(uclient_impl *c, char *buf, size_t len)
{
	exchange_state &r = c->req;
	size_t n = body_take(&r.held, buf, len);
	// Inside data_read the exchange goes on by itself once the caller returns.
	if (n > 0 && r.held.empty() && stream_open(c) && r.parser && !r.delivering)
		connection_kick(c);
	return static_cast<int>(n);
}

} // namespace uclient_detail
