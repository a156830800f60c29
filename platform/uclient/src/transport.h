// The byte stream of one connection: the socket itself, or a TLS session
// of the provider running over it.
#pragma once

#include <cstddef>
#include <utility>

#include <libustream-ssl/ustream-ssl.h>

namespace uclient_detail
{

enum io_status {
	IO_WANT_READ = -1,  // repeat once the socket is readable
	IO_WANT_WRITE = -2, // repeat once the socket is writable
	IO_FAILED = -3,
};

struct transport;
// Frees the session and closes the socket; t is then empty.
void transport_close(transport *t);

// The one owner of a connection's socket and of the TLS session over it:
// both go when it is closed, emptied or destroyed. Moving hands them on.
struct transport {
	int fd = -1;
	const ustream_ssl_ops *ops = nullptr;
	ustream_ssl_session *session = nullptr;

	transport() = default;
	explicit transport(int socket) : fd(socket) {}
	transport(transport &&o) noexcept
	    : fd(std::exchange(o.fd, -1)), ops(std::exchange(o.ops, nullptr)),
	      session(std::exchange(o.session, nullptr))
	{
	}
	transport &operator=(transport &&o) noexcept
	{
		if (this != &o) {
			transport_close(this);
			fd = std::exchange(o.fd, -1);
			ops = std::exchange(o.ops, nullptr);
			session = std::exchange(o.session, nullptr);
		}
		return *this;
	}
	transport(const transport &) = delete;
	transport &operator=(const transport &) = delete;
	~transport() { transport_close(this); }
};

// Starts TLS on the connected socket, naming host for SNI and the
// certificate check, and offering the session the last handshake with host
// and port (decimal) gave. 0, or -1 when the provider gives no session.
int transport_start_tls(transport *t, const ustream_ssl_ops *ops, ustream_ssl_ctx *ctx,
                        const char *host, const char *port);
// Drives the handshake: 0 once complete, IO_WANT_*, or IO_FAILED.
int transport_handshake(transport *t);
// USTREAM_SSL_CERT_ bits of the peer's certificate, 0 when it is good.
unsigned int transport_verify(transport *t);

// Count (> 0), 0 at the end of the stream, or an io_status.
int transport_read(transport *t, char *buf, size_t len);
// Count (> 0) or an io_status.
int transport_write(transport *t, const char *buf, size_t len);

// Between responses: true when the peer has neither closed the stream nor
// sent anything on it (for TLS, nothing but the session's own messages).
// Reads nothing the next response needs.
bool transport_quiet(transport *t);
// True when transport_quiet can tell for this stream: always for a plain
// socket, for TLS when the provider has the check.
bool transport_can_idle(const transport *t);

} // namespace uclient_detail
