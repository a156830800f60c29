// Records and routines shared by the plugin's files. Nothing here is
// exported: the plugin's only public name is its operations table.
//
// The plugin needs nothing of the C++ runtime (it is built without
// exceptions and type information, and linked as C): every allocation is
// OpenSSL's (OPENSSL_malloc and friends, the allocator of the library it
// links anyway), its result checked, so running out of memory is a failure
// result of the operation. Only what the headers define inline is used:
// std::unique_ptr with deleters, placement new.
#pragma once

#include <libustream-ssl/ustream-ssl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <memory>
#include <new>

namespace tls
{

// A record of type T on OpenSSL's heap, value-initialised; NULL when out of
// memory. Free it with destroy.
template <typename T> T *make()
{
	void *p = OPENSSL_malloc(sizeof(T));
	return p ? new (p) T() : nullptr;
}

template <typename T> void destroy(T *p)
{
	if (!p)
		return;
	p->~T();
	OPENSSL_free(p);
}

struct openssl_free {
	void operator()(void *p) const { OPENSSL_free(p); }
};

struct ssl_ctx_free {
	void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct ssl_free {
	void operator()(SSL *s) const { SSL_free(s); }
};
struct bio_method_free {
	void operator()(BIO_METHOD *m) const { BIO_meth_free(m); }
};

using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free>;
using bio_method_ptr = std::unique_ptr<BIO_METHOD, bio_method_free>;

// Bytes of OpenSSL's heap.
using malloc_ptr = std::unique_ptr<char, openssl_free>;

// Reads all of file into data and len: any file type that reads to an end.
// The open never waits, so a FIFO without a writer reads as empty. False
// when it cannot be opened or read, or holds more than 16 MiB.
bool read_ca_file(const char *file, malloc_ptr &data, size_t &len);

// The context's SSL_CTX, never NULL.
SSL_CTX *context_ssl(ustream_ssl_ctx *ctx);

// Whether the context serves (accepts) rather than connects.
bool context_is_server(const ustream_ssl_ctx *ctx);

// The context's socket BIO method, never NULL.
const BIO_METHOD *context_bio_method(ustream_ssl_ctx *ctx);

struct ca_index;
struct ca_index_free {
	void operator()(ca_index *ix) const;
};
using ca_index_ptr = std::unique_ptr<ca_index, ca_index_free>;

// Makes store take its trust anchors from a new, empty index, which must
// outlive the store. NULL on failure.
ca_index_ptr ca_index_attach(X509_STORE *store);

// Indexes the certificates of len bytes of PEM text (not kept); anchors
// are each trusted on their own, not only as the root of a chain. 0, or -1
// when they hold no certificate.
int ca_index_add_pem(ca_index *ix, const void *pem, size_t len, bool anchors);

// Sessions kept for resumption (resume.cc): the last session each origin
// gave, by server name (as certificates hold it) and port.
constexpr unsigned int saved_sessions = 8;
struct saved_session {
	malloc_ptr name;
	int port = 0;
	SSL_SESSION *session = nullptr; // one reference, the store's
};
struct session_store {
	saved_session slots[saved_sessions];
	unsigned int next = 0; // the slot a new origin takes
	~session_store();
};

// Keeps session (the caller's reference passes to the store) as the
// origin's last, in place of any before. False when out of memory; the
// reference stays the caller's then.
bool keep_session(session_store &store, const char *name, int port, SSL_SESSION *session);
// The origin's last session (the store's reference), or NULL.
SSL_SESSION *find_session(session_store &store, const char *name, int port);
void forget_session(session_store &store, const char *name, int port);
// Forgets every session: what they were checked against no longer holds.
void flush_sessions(session_store &store);

// The client context's store; NULL for a server context.
session_store *context_sessions(ustream_ssl_ctx *ctx);

// OpenSSL's new-session callback of client contexts (session.cc): a
// session's handshake, or a TLS 1.3 ticket after it, gave a session.
int on_new_session(SSL *ssl, SSL_SESSION *session);

// Makes a socket BIO method that sends with MSG_NOSIGNAL; NULL on failure.
bio_method_ptr nosignal_bio_method();

// Attaches a BIO of method m on fd (not owned) to ssl. Returns 0, or -1.
int attach_nosignal_bio(SSL *ssl, const BIO_METHOD *m, int fd);

} // namespace tls

// The operations, in table order (the table lives in plugin.cc).
extern "C" {
ustream_ssl_ctx *tls_context_new(bool server);
int tls_context_set_crt_file(ustream_ssl_ctx *ctx, const char *file);
int tls_context_set_key_file(ustream_ssl_ctx *ctx, const char *file);
int tls_context_add_ca_crt_file(ustream_ssl_ctx *ctx, const char *file);
void tls_context_free(ustream_ssl_ctx *ctx);
ustream_ssl_session *tls_session_new(ustream_ssl_ctx *ctx, int fd, const char *server_name);
int tls_session_handshake(ustream_ssl_session *s);
unsigned int tls_session_verify(ustream_ssl_session *s);
int tls_session_read(ustream_ssl_session *s, void *buf, size_t len);
int tls_session_write(ustream_ssl_session *s, const void *buf, size_t len);
const char *tls_session_error(ustream_ssl_session *s);
void tls_session_free(ustream_ssl_session *s);
int tls_context_add_anchor_crt_file(ustream_ssl_ctx *ctx, const char *file);
int tls_session_idle(ustream_ssl_session *s);
int tls_session_resume(ustream_ssl_session *s, int port);
}
