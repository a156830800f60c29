// The exchange on an open stream: the request written, the response read,
// parsed and handed to the caller's callbacks.
//
// Every callback may end the request and start another on the same client,
// so each step that calls back checks the generation afterwards and
// touches nothing of the request when it has moved on.
#include "exchange.h"

#include <cstring>

#include "session.h"

namespace uclient_detail
{

namespace
{

constexpr int tls_reads_per_event = 16;

} // namespace

void end_with_eof(uclient_impl *c, bool complete)
{
	keep_or_close_stream(c);
	c->cl->data_eof = complete;
	unsigned gen = ++c->generation;
	if (c->cl->cb && c->cl->cb->data_eof)
		c->cl->cb->data_eof(c->cl);
	// Bytes the caller left unread go now, unless it already moved on.
	if (alive(c, gen))
		reset_request(c);
}

namespace
{

// Calls data_read while bytes are held; false when the request is gone.
bool deliver_data(uclient_impl *c)
{
	if (c->held.empty() || !c->cl->cb || !c->cl->cb->data_read)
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

} // namespace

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
		bool had_body = !c->held.empty();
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
		if (!c->held.empty())
			return true;
		if (had_body && c->rx_rd < c->rx_len)
			continue;
		compact_rx(c);
		// A line (a chunk size, a trailer) longer than the whole buffer.
		if (c->rx_len == rx_capacity) {
			end_with_error(c, UCLIENT_ERROR_BAD_RESPONSE);
			return false;
		}
		return true;
	}
}

namespace
{

bool at_end_of_stream(uclient_impl *c, bool failed)
{
	// A kept connection that the server closed before reading the request.
	if (c->reused && !c->answered) {
		if (resend_on_new_connection(c))
			return true;
		end_with_error(c, UCLIENT_ERROR_CONNECT);
		return false;
	}
	close_stream(c);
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
		c->answered = true;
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

} // namespace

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

} // namespace uclient_detail
