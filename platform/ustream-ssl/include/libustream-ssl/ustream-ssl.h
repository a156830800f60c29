// TLS provider interface. The provider is a plugin, libustream-ssl.so, that
// exports one table of this type named "ustream_ssl_ops"; programs load it
// with dlopen and never link it.
//
// Sessions run over a connected, non-blocking socket that the caller owns
// and watches in its event loop: an operation that cannot go on without the
// peer returns USTREAM_SSL_WANT_READ or USTREAM_SSL_WANT_WRITE, and the
// caller repeats it once the socket is readable or writable.
//
// Error rule: each operation reports failure by its result (NULL, -1 or
// USTREAM_SSL_ERROR, as its slot says). Out of memory is such a failure,
// never an abort: no exception leaves an operation.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ustream_ssl_ctx;     // one context: settings and trust anchors
struct ustream_ssl_session; // one TLS connection of a context

enum ustream_ssl_status {
	USTREAM_SSL_OK = 0,
	USTREAM_SSL_ERROR = -1,      // the session failed; see session_error
	USTREAM_SSL_WANT_READ = -2,  // repeat once the socket is readable
	USTREAM_SSL_WANT_WRITE = -3, // repeat once the socket is writable
};

// Bits of session_verify's result.
#define USTREAM_SSL_CERT_INVALID (1u << 0)       // chain does not validate
#define USTREAM_SSL_CERT_HOST_MISMATCH (1u << 1) // does not name the host

struct ustream_ssl_ops {
	// Creates a context; server is false for the client side. TLS 1.2 or
	// newer, the system's default ciphers, no CA until one is added.
	// Returns NULL on failure. The caller frees it with context_free.
	struct ustream_ssl_ctx *(*context_new)(bool server);
	// Sets the certificate (PEM file) a server context presents. 0 or -1.
	int (*context_set_crt_file)(struct ustream_ssl_ctx *ctx, const char *file);
	// Sets the private key (PEM file) of a server context. 0 or -1.
	int (*context_set_key_file)(struct ustream_ssl_ctx *ctx, const char *file);
	// Adds the CA certificates of a PEM file to the trust store. The file
	// is read at once, whatever its type (a pipe too), so what it held then
	// is what is trusted; its open never waits (a FIFO without a writer
	// reads as empty). A chain must end at a self-signed certificate of the
	// store (or one whose trust settings say it is trusted). 0, or -1 when
	// the file cannot be read, holds more than 16 MiB or no certificate. A
	// relative name is taken from the working directory at the time of the
	// call.
	int (*context_add_ca_crt_file)(struct ustream_ssl_ctx *ctx, const char *file);
	// Frees a context; its sessions must have been freed before.
	void (*context_free)(struct ustream_ssl_ctx *ctx);

	// Starts a client session on socket fd, sending server_name as SNI
	// (not for an IP literal) and checking the certificate against it.
	// The session does not own fd. NULL on failure. On a server context the
	// session accepts instead, and server_name is not used.
	struct ustream_ssl_session *(*session_new)(struct ustream_ssl_ctx *ctx, int fd,
	                                           const char *server_name);
	// Drives the handshake: USTREAM_SSL_OK once it is complete, a WANT
	// status, or USTREAM_SSL_ERROR. A certificate that does not verify does
	// not fail the handshake; session_verify tells.
	int (*session_handshake)(struct ustream_ssl_session *s);
	// After the handshake: 0 when the peer's certificate validates against
	// the context's CAs and names server_name, else USTREAM_SSL_CERT_ bits.
	unsigned int (*session_verify)(struct ustream_ssl_session *s);
	// Reads up to len bytes: the count (> 0), 0 at the end of the stream
	// (the peer's close_notify), a WANT status, or USTREAM_SSL_ERROR. A
	// connection that ends without close_notify is USTREAM_SSL_ERROR: the
	// data may have been cut off.
	int (*session_read)(struct ustream_ssl_session *s, void *buf, size_t len);
	// Writes up to len bytes: the count (> 0), a WANT status, or
	// USTREAM_SSL_ERROR. After a WANT status, repeat with the same bytes
	// (they may have moved) and at least the same length.
	int (*session_write)(struct ustream_ssl_session *s, const void *buf, size_t len);
	// A short text for the session's last error, never NULL.
	const char *(*session_error)(struct ustream_ssl_session *s);
	// Frees the session without closing fd.
	void (*session_free)(struct ustream_ssl_session *s);

	// As context_add_ca_crt_file, but every certificate of the file is a
	// trust anchor of its own, self-signed or not: a chain that reaches one
	// validates (what a user who names a CA file means). The anchors of
	// context_add_ca_crt_file in the same context still need their roots.
	int (*context_add_anchor_crt_file)(struct ustream_ssl_ctx *ctx, const char *file);

	// Between two responses on a session kept for the next request: 1 when
	// the peer has neither ended the session (close_notify, an alert, the
	// socket's end) nor sent application data since the last read, else 0
	// (the session is then of no further use). Reads what the socket holds
	// without waiting; the session's own messages (tickets, key updates)
	// are taken in stride.
	int (*session_idle)(struct ustream_ssl_session *s);

	// Before the handshake of a client session: offers the session that
	// the context's last handshake with the same server name and port
	// gave (a TLS 1.3 ticket, a TLS 1.2 session ID or ticket), and keeps
	// what this handshake gives for the next. A CA file added to the
	// context forgets every kept session. 1 when a session is offered, 0
	// when none is kept, -1 when s cannot resume (a server session, a
	// handshake begun, a port out of 1..65535). Whether the server resumes
	// is its choice; session_verify checks either kind alike.
	int (*session_resume)(struct ustream_ssl_session *s, int port);
};

#ifdef __cplusplus
}
#endif
