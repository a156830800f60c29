// Sessions: one SSL object over the caller's non-blocking socket.
//
// The chain is verified during the handshake without the host in the
// verification parameters, and the host is checked on its own afterwards.
// OpenSSL stops at the first fault it finds and checks the host before the
// validity dates, so with the host among the parameters a wrong name would
// hide an expired certificate (and an unknown issuer would hide a wrong
// name); checked apart, each fault shows as its own bit.
#include "tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

struct ustream_ssl_session {
	tls::ssl_ptr ssl;
	// The name to check the certificate against; never NULL once made.
	std::unique_ptr<char, tls::openssl_free> host;
	bool host_is_ip = false;
	int fd = -1; // the caller's
	// The client context's sessions; what this session's handshake gives
	// is kept there for its origin once session_resume named the port.
	tls::session_store *store = nullptr;
	int port = 0;
	char error[128] = "no error";
};

namespace
{

// The name as certificates hold it: no brackets around an IPv6 literal, no
// final dot of a fully qualified name. NULL when out of memory.
char *normal_host(const char *name)
{
	const char *h = name ? name : "";
	size_t n = strlen(h);
	if (n >= 2 && h[0] == '[' && h[n - 1] == ']') {
		h++;
		n -= 2;
	}
	if (n > 0 && h[n - 1] == '.')
		n--;
	return OPENSSL_strndup(h, n);
}

bool is_ip_literal(const char *h)
{
	unsigned char addr[16];
	return inet_pton(AF_INET, h, addr) == 1 || inet_pton(AF_INET6, h, addr) == 1;
}

// Records the text of the failure just seen: the first reason in OpenSSL's
// error queue, else the socket's errno, else fallback.
void record_error(ustream_ssl_session *s, int err, const char *fallback)
{
	unsigned long code = ERR_peek_error();
	const char *reason = code ? ERR_reason_error_string(code) : nullptr;
	if (reason)
		snprintf(s->error, sizeof s->error, "%s", reason);
	else if (code)
		ERR_error_string_n(code, s->error, sizeof s->error);
	else if (err)
		snprintf(s->error, sizeof s->error, "%s", strerror(err));
	else
		snprintf(s->error, sizeof s->error, "%s", fallback);
	ERR_clear_error();
}

// Maps the result r of an SSL call to a status. A clean end of the stream
// is eof_result, which is an error where no end is expected.
int status_of(ustream_ssl_session *s, int r, int eof_result)
{
	int err = errno;
	switch (SSL_get_error(s->ssl.get(), r)) {
	case SSL_ERROR_WANT_READ:
		return USTREAM_SSL_WANT_READ;
	case SSL_ERROR_WANT_WRITE:
		return USTREAM_SSL_WANT_WRITE;
	case SSL_ERROR_ZERO_RETURN:
		if (eof_result == USTREAM_SSL_ERROR)
			record_error(s, 0, "connection closed by peer");
		return eof_result;
	case SSL_ERROR_SYSCALL:
		record_error(s, err, "connection closed by peer");
		return USTREAM_SSL_ERROR;
	default:
		// A fatal alert, sent or received, ends the session for good. An
		// end without close_notify does not: since TLS 1.1 a session
		// outlives a connection that was not closed properly, and servers
		// that close after an answer seldom say so.
		if (s->port &&
		    ERR_GET_REASON(ERR_peek_error()) != SSL_R_UNEXPECTED_EOF_WHILE_READING)
			tls::forget_session(*s->store, s->host.get(), s->port);
		record_error(s, 0, "TLS failure");
		return USTREAM_SSL_ERROR;
	}
}

// Starts an SSL operation with nothing left over from an earlier one.
void begin_operation()
{
	ERR_clear_error();
	errno = 0;
}

int set_client_names(ustream_ssl_session *s)
{
	if (!s->host.get()[0] || s->host_is_ip)
		return 0;
	return SSL_set_tlsext_host_name(s->ssl.get(), s->host.get()) == 1 ? 0 : -1;
}

bool names_host(X509 *cert, const ustream_ssl_session *s)
{
	if (!s->host.get()[0])
		return false;
	if (s->host_is_ip)
		return X509_check_ip_asc(cert, s->host.get(), 0) == 1;
	return X509_check_host(cert, s->host.get(), 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
	                       nullptr) == 1;
}

} // namespace

ustream_ssl_session *tls_session_new(ustream_ssl_ctx *ctx, int fd, const char *server_name)
{
	SSL_CTX *c = ctx && fd >= 0 ? tls::context_ssl(ctx) : nullptr;
	const BIO_METHOD *m = c ? tls::context_bio_method(ctx) : nullptr;
	if (!m)
		return nullptr;
	ustream_ssl_session *s = tls::make<ustream_ssl_session>();
	if (!s)
		return nullptr;
	s->fd = fd;
	s->store = tls::context_sessions(ctx);
	s->host.reset(normal_host(server_name));
	if (s->host) {
		s->host_is_ip = is_ip_literal(s->host.get());
		s->ssl.reset(SSL_new(c));
	}
	bool server = tls::context_is_server(ctx);
	if (!s->ssl || tls::attach_nosignal_bio(s->ssl.get(), m, fd) < 0 ||
	    (!server && set_client_names(s) < 0)) {
		ERR_clear_error();
		tls::destroy(s);
		return nullptr;
	}
	SSL_set_app_data(s->ssl.get(), s);
	if (server)
		SSL_set_accept_state(s->ssl.get());
	else
		SSL_set_connect_state(s->ssl.get());
	return s;
}

int tls_session_handshake(ustream_ssl_session *s)
{
	begin_operation();
	int r = SSL_do_handshake(s->ssl.get());
	return r == 1 ? USTREAM_SSL_OK : status_of(s, r, USTREAM_SSL_ERROR);
}

unsigned int tls_session_verify(ustream_ssl_session *s)
{
	const unsigned int all = USTREAM_SSL_CERT_INVALID | USTREAM_SSL_CERT_HOST_MISMATCH;
	SSL *ssl = s->ssl.get();
	X509 *cert = SSL_is_init_finished(ssl) ? SSL_get0_peer_certificate(ssl) : nullptr;
	if (!cert)
		return all;
	unsigned int faults = 0;
	if (SSL_get_verify_result(ssl) != X509_V_OK)
		faults |= USTREAM_SSL_CERT_INVALID;
	if (!names_host(cert, s))
		faults |= USTREAM_SSL_CERT_HOST_MISMATCH;
	ERR_clear_error();
	return faults;
}

int tls_session_read(ustream_ssl_session *s, void *buf, size_t len)
{
	// A read of nothing would return 0, which means the end of the stream.
	if (len == 0) {
		snprintf(s->error, sizeof s->error, "read into an empty buffer");
		return USTREAM_SSL_ERROR;
	}
	begin_operation();
	int r = SSL_read(s->ssl.get(), buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
	return r > 0 ? r : status_of(s, r, 0);
}

int tls_session_write(ustream_ssl_session *s, const void *buf, size_t len)
{
	if (len == 0)
		return 0;
	begin_operation();
	int r = SSL_write(s->ssl.get(), buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
	return r > 0 ? r : status_of(s, r, USTREAM_SSL_ERROR);
}

const char *tls_session_error(ustream_ssl_session *s)
{
	return s->error;
}

// The socket is looked at first: nothing there is the common answer, and
// its end without close_notify is told without OpenSSL, which would answer
// that with an alert. Otherwise a peek of one byte reads the records it
// holds: application data or the end is news; a post-handshake message
// alone leaves the session wanting to read. A record only partly arrived is
// news too, as its kind is unknown.
int tls_session_idle(ustream_ssl_session *s)
{
	SSL *ssl = s->ssl.get();
	if (SSL_has_pending(ssl) || SSL_get_shutdown(ssl) != 0)
		return 0;
	char byte;
	ssize_t n = recv(s->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return 1;
	if (n <= 0)
		return 0;
	begin_operation();
	int r = SSL_peek(ssl, &byte, 1);
	if (r > 0)
		return 0;
	int status = status_of(s, r, USTREAM_SSL_ERROR);
	return status == USTREAM_SSL_WANT_READ && !SSL_has_pending(ssl) ? 1 : 0;
}

// Sends nothing: the caller may already have closed (and reused) the fd.
// OpenSSL then marks the connection's own session unresumable; the kept
// one is a copy (on_new_session).
void tls_session_free(ustream_ssl_session *s)
{
	tls::destroy(s);
}

int tls_session_resume(ustream_ssl_session *s, int port)
{
	if (!s->store || port <= 0 || port > 65535 || !SSL_in_before(s->ssl.get()))
		return -1;
	s->port = port;
	SSL_SESSION *kept = tls::find_session(*s->store, s->host.get(), port);
	if (!kept)
		return 0;
	// The connection gets a copy of its own, which OpenSSL may mark
	// unresumable (see on_new_session) without touching the kept one.
	SSL_SESSION *copy = SSL_SESSION_dup(kept);
	int set = copy ? SSL_set_session(s->ssl.get(), copy) : 0;
	SSL_SESSION_free(copy);
	if (set != 1) {
		ERR_clear_error();
		return 0;
	}
	return 1;
}

namespace tls
{

int on_new_session(SSL *ssl, SSL_SESSION *session)
{
	auto *s = static_cast<ustream_ssl_session *>(SSL_get_app_data(ssl));
	if (!s || !s->port || !SSL_SESSION_is_resumable(session))
		return 0;
	// A copy: OpenSSL marks the connection's own session unresumable when
	// the peer's end arrives without close_notify, which is no reason to
	// forget it (status_of forgets it on a fatal alert).
	SSL_SESSION *copy = SSL_SESSION_dup(session);
	if (copy && !keep_session(*s->store, s->host.get(), s->port, copy))
		SSL_SESSION_free(copy);
	return 0;
}

} // namespace tls
