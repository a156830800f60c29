// Contexts: one SSL_CTX each, made at once; programs load the plugin only
// when they first need TLS.
#include "tls.h"

#include <openssl/err.h>

// Members go in reverse order: the SSL_CTX before the index it uses.
struct ustream_ssl_ctx {
	bool server = false;
	tls::ca_index_ptr cas;
	tls::ssl_ctx_ptr ssl;
	tls::bio_method_ptr bio_method;
	tls::session_store sessions; // client contexts
};

namespace
{

SSL_CTX *make_ssl_ctx(bool server)
{
	// Only the first initialisation in the process settles these, and a
	// short-lived program pays for each of them on every start:
	// - OpenSSL's exit handler would walk and free all of its tables as the
	//   process ends, a good part of what one handshake costs; the kernel
	//   takes the memory back anyway, and the module is never unloaded, so
	//   nothing of it runs after exit.
	// - The table of cipher names serves lookups by legacy name (encrypted
	//   PEM keys, which no caller can unlock without a passphrase callback);
	//   TLS fetches its ciphers from the providers. The digests stay: the
	//   certificate checks look them up that way.
	// - libcrypto's error texts (some 0.4 ms and 200 KiB) would only name
	//   the rare fault libssl does not; those read as OpenSSL's error code.
	//   libssl's own texts, what a failed handshake reports, stay loaded.
	OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
	                        OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
	                    nullptr);
	SSL_CTX *c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
	if (!c)
		return nullptr;
	SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
	// Verification never fails the handshake; the session reports it and
	// the caller decides whether it tolerates the fault.
	SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
	// No renegotiation: a peer must not change its certificate after the
	// caller has checked it. A peer that closes without close_notify stays
	// an error: a body delimited only by the close would otherwise pass
	// for complete when an attacker or a fault cut the connection.
	SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
	// A write repeated after a WANT status may come from a moved buffer,
	// and may take only part of what it was given.
	SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
	if (!server) {
		// The context's own store keeps sessions by origin (resume.cc);
		// OpenSSL's cache would keep them by session ID alone.
		SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT |
		                                      SSL_SESS_CACHE_NO_INTERNAL_STORE);
		SSL_CTX_sess_set_new_cb(c, tls::on_new_session);
	}
	return c;
}

} // namespace

namespace tls
{

SSL_CTX *context_ssl(ustream_ssl_ctx *ctx)
{
	return ctx->ssl.get();
}

bool context_is_server(const ustream_ssl_ctx *ctx)
{
	return ctx->server;
}

const BIO_METHOD *context_bio_method(ustream_ssl_ctx *ctx)
{
	return ctx->bio_method.get();
}

session_store *context_sessions(ustream_ssl_ctx *ctx)
{
	return ctx->server ? nullptr : &ctx->sessions;
}

} // namespace tls

ustream_ssl_ctx *tls_context_new(bool server)
{
	ustream_ssl_ctx *ctx = tls::make<ustream_ssl_ctx>();
	if (!ctx)
		return nullptr;
	ctx->server = server;
	ctx->ssl.reset(make_ssl_ctx(server));
	ctx->bio_method = tls::nosignal_bio_method();
	if (ctx->ssl)
		ctx->cas = tls::ca_index_attach(SSL_CTX_get_cert_store(ctx->ssl.get()));
	ERR_clear_error();
	if (!ctx->ssl || !ctx->bio_method || !ctx->cas) {
		tls::destroy(ctx);
		return nullptr;
	}
	return ctx;
}

int tls_context_set_crt_file(ustream_ssl_ctx *ctx, const char *file)
{
	SSL_CTX *c = ctx && file ? tls::context_ssl(ctx) : nullptr;
	int ok = c && SSL_CTX_use_certificate_chain_file(c, file) == 1;
	ERR_clear_error();
	return ok ? 0 : -1;
}

int tls_context_set_key_file(ustream_ssl_ctx *ctx, const char *file)
{
	SSL_CTX *c = ctx && file ? tls::context_ssl(ctx) : nullptr;
	int ok = c && SSL_CTX_use_PrivateKey_file(c, file, SSL_FILETYPE_PEM) == 1;
	ERR_clear_error();
	return ok ? 0 : -1;
}

namespace
{

int add_ca_file(ustream_ssl_ctx *ctx, const char *file, bool anchors)
{
	tls::malloc_ptr pem;
	size_t len = 0;
	if (!ctx || !file || !tls::read_ca_file(file, pem, len))
		return -1;
	// A kept session carries the verdict of its own handshake's chain check,
	// made against the CAs of that moment.
	tls::flush_sessions(ctx->sessions);
	return tls::ca_index_add_pem(ctx->cas.get(), pem.get(), len, anchors);
}

} // namespace

int tls_context_add_ca_crt_file(ustream_ssl_ctx *ctx, const char *file)
{
	return add_ca_file(ctx, file, false);
}

int tls_context_add_anchor_crt_file(ustream_ssl_ctx *ctx, const char *file)
{
	return add_ca_file(ctx, file, true);
}

void tls_context_free(ustream_ssl_ctx *ctx)
{
	tls::destroy(ctx);
}
