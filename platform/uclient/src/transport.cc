#include "transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace uclient_detail
{
namespace
{

int tls_status(int r)
{
	if (r == USTREAM_SSL_WANT_READ)
		return IO_WANT_READ;
	if (r == USTREAM_SSL_WANT_WRITE)
		return IO_WANT_WRITE;
	return IO_FAILED;
}

} // namespace

int transport_start_tls(transport *t, const ustream_ssl_ops *ops, ustream_ssl_ctx *ctx,
                        const char *host, const char *port)
{
	t->session = ops->session_new(ctx, t->fd, host);
	if (!t->session)
		return -1;
	t->ops = ops;
	// Without a kept session (or the provider's entry) the handshake is a
	// full one; either way the certificate is checked after it.
	if (ops->session_resume)
		ops->session_resume(t->session, atoi(port));
	return 0;
}

int transport_handshake(transport *t)
{
	int r = t->ops->session_handshake(t->session);
	return r == USTREAM_SSL_OK ? 0 : tls_status(r);
}

unsigned int transport_verify(transport *t)
{
	return t->ops->session_verify(t->session);
}

int transport_read(transport *t, char *buf, size_t len)
{
	if (t->session) {
		int r = t->ops->session_read(t->session, buf, len);
		return r >= 0 ? r : tls_status(r);
	}
	for (;;) {
		ssize_t r = read(t->fd, buf, len);
		if (r >= 0)
			return (int)r;
		if (errno == EINTR)
			continue;
		return errno == EAGAIN || errno == EWOULDBLOCK ? IO_WANT_READ : IO_FAILED;
	}
}

int transport_write(transport *t, const char *buf, size_t len)
{
	if (t->session) {
		int r = t->ops->session_write(t->session, buf, len);
		// Unlike a read, where 0 is the end of the stream, a write of 0 bytes is no progress and
		// goes through tls_status.
		return r > 0 ? r : tls_status(r);
	}
	for (;;) {
		// Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE.
		ssize_t r = send(t->fd, buf, len, MSG_NOSIGNAL);
		if (r > 0)
			return (int)r;
		if (r < 0 && errno == EINTR)
			continue;
		return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? IO_WANT_WRITE
		                                                          : IO_FAILED;
	}
}

bool transport_quiet(transport *t)
{
	if (t->session)
		return t->ops->session_idle && t->ops->session_idle(t->session) == 1;
	pollfd p = {t->fd, POLLIN | POLLRDHUP, 0};
	return t->fd >= 0 && poll(&p, 1, 0) == 0;
}

bool transport_can_idle(const transport *t)
{
	return !t->session || t->ops->session_idle;
}

void transport_close(transport *t)
{
	if (t->session)
		t->ops->session_free(t->session);
	// close's result goes unheeded: the descriptor is gone either way, and
	// for a socket there is nothing to retry or report.
	if (t->fd >= 0)
		close(t->fd);
	// Cleared so that a repeated close does nothing.
	t->session = nullptr;
	t->ops = nullptr;
	t->fd = -1;
}

} // namespace uclient_detail
