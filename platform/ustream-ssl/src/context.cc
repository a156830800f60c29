// Contexts. A program loads the plugin and makes a context at every start,
// and may add the system's hundred and more CA files, before it knows
// whether any https URL will be fetched. So a context starts as our own
// small record: adding a CA file only checks that the file can be opened
// and records its name, and the SSL_CTX is made and the recorded files are
// loaded on the first session. A recorded file that then turns out to hold
// no certificate adds no trust anchor, so a chain can only validate through
// what was really loaded.
#include "tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

struct ustream_ssl_ctx {
	bool server = false;
	tls::ssl_ctx_ptr ssl;
	tls::bio_method_ptr bio_method;
	std::vector<std::string> ca_files; // not yet loaded into ssl
};

namespace
{

// Whether file opens for reading as a regular file; cheaper than parsing it.
bool readable_file(const char *file)
{
	int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (fd < 0)
		return false;
	struct stat st;
	bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
	close(fd);
	return ok;
}

SSL_CTX *make_ssl_ctx(bool server)
{
	SSL_CTX *c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
	if (!c)
		return nullptr;
	SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
	// Verification never fails the handshake; the session reports it and
	// the caller decides whether it tolerates the fault.
	SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
	// A peer that closes without close_notify reads as the end of the
	// stream; the HTTP layer above knows from its framing whether the body
	// was complete.
	SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
	// A write repeated after a WANT status may come from a moved buffer,
	// and may take only part of what it was given.
	SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
	return c;
}

void load_ca_files(ustream_ssl_ctx *ctx)
{
	for (const std::string &file : ctx->ca_files)
		SSL_CTX_load_verify_locations(ctx->ssl.get(), file.c_str(), nullptr);
	ctx->ca_files.clear();
	ctx->ca_files.shrink_to_fit();
	ERR_clear_error();
}

} // namespace

namespace tls
{

SSL_CTX *context_ssl(ustream_ssl_ctx *ctx)
{
	if (!ctx->ssl) {
		ctx->ssl.reset(make_ssl_ctx(ctx->server));
		if (!ctx->ssl)
			return nullptr;
	}
	if (!ctx->ca_files.empty())
		load_ca_files(ctx);
	return ctx->ssl.get();
}

bool context_is_server(const ustream_ssl_ctx *ctx)
{
	return ctx->server;
}

const BIO_METHOD *context_bio_method(ustream_ssl_ctx *ctx)
{
	if (!ctx->bio_method)
		ctx->bio_method = nosignal_bio_method();
	return ctx->bio_method.get();
}

} // namespace tls

ustream_ssl_ctx *tls_context_new(bool server)
{
	ustream_ssl_ctx *ctx = new (std::nothrow) ustream_ssl_ctx;
	if (ctx)
		ctx->server = server;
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

int tls_context_add_ca_crt_file(ustream_ssl_ctx *ctx, const char *file)
{
	if (!ctx || !file || !readable_file(file))
		return -1;
	// Once the SSL_CTX exists, sessions already rely on it: load at once.
	if (ctx->ssl) {
		int ok = SSL_CTX_load_verify_locations(ctx->ssl.get(), file, nullptr) == 1;
		ERR_clear_error();
		return ok ? 0 : -1;
	}
	try {
		ctx->ca_files.emplace_back(file);
	} catch (const std::bad_alloc &) {
		return -1;
	}
	return 0;
}

void tls_context_free(ustream_ssl_ctx *ctx)
{
	delete ctx;
}
