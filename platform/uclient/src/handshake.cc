// The steps before the request goes out: the proxy's CONNECT tunnel and the
// TLS handshake with its certificate checks. The request text waits until
// both are done, so nothing reaches a peer that failed a required check.
#include "handshake.h"

#include "exchange.h"
#include "session.h"

namespace uclient_detail
{
namespace
{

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

} // namespace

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

int start_handshake(uclient_impl *c)
{
	if (transport_start_tls(&c->stream, c->ssl_ops, c->ssl_ctx, c->target.host.c_str()) < 0)
		return -1;
	c->phase = phase::handshake;
	c->handshake_wants_write = true;
	arm_peer_timer(c);
	return 0;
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
	// The proxy's fields are no part of the target's answer. (Emptying the
	// table cannot fail: its buffer exists.)
	blob_buf_init(&c->meta, 0);
	c->cl->meta = c->meta.head;
	c->rx_len = 0;
	c->out.clear();
	c->out_pos = 0;
	if (start_handshake(c) < 0)
		return end_with_error(c, UCLIENT_ERROR_CONNECT);
	step_handshake(c);
}

} // namespace uclient_detail
