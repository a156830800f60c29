// The plugin as programs load it. A program loads the plugin and makes a
// context at every start, and may add the system's hundred and more CA
// files, before it knows whether any https URL will be fetched. Loading
// OpenSSL, making an SSL_CTX and parsing the CA files would cost more than
// the rest of such a start. So this front is small and links neither
// OpenSSL nor the C++ library: a context starts as a record of its settings
// (adding a CA file checks that the file opens and copies its name, made
// absolute so that a later change of directory does not change it), and
// the backend module beside the plugin, which does the TLS work with
// OpenSSL, is loaded and given the recorded settings on the first session.
// A recorded file that turns out to hold no certificate then adds no trust
// anchor, so a chain still validates only through what was really loaded.
// Once a context has its backend, every call goes straight through and its
// result is the backend's.
#include <libustream-ssl/ustream-ssl.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The front's own record. real points to the backend's context: a record of
// another module that is only ever handed back to the backend.
struct ustream_ssl_ctx {
	bool server;
	char **ca_files; // recorded until real is made
	size_t ca_count;
	ustream_ssl_ctx *real;
};

namespace
{

const char backend_file[] = "ustream-ssl-backend.so";

// The backend's table; loaded once, never unloaded.
const ustream_ssl_ops *backend;

// Loads the backend from the folder this plugin was loaded from, never
// through a search path: it must be the one built with this front.
const ustream_ssl_ops *load_backend()
{
	if (backend)
		return backend;
	Dl_info self;
	if (!dladdr(backend_file, &self) || !self.dli_fname)
		return nullptr;
	const char *slash = strrchr(self.dli_fname, '/');
	size_t dir = slash ? static_cast<size_t>(slash - self.dli_fname) + 1 : 0;
	char path[PATH_MAX];
	if (!slash || dir + sizeof backend_file > sizeof path)
		return nullptr;
	memcpy(path, self.dli_fname, dir);
	memcpy(path + dir, backend_file, sizeof backend_file);
	void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (!lib)
		return nullptr;
	backend = static_cast<const ustream_ssl_ops *>(dlsym(lib, "ustream_ssl_backend_ops"));
	if (!backend)
		dlclose(lib);
	return backend;
}

void drop_ca_files(ustream_ssl_ctx *ctx)
{
	for (size_t i = 0; i < ctx->ca_count; i++)
		free(ctx->ca_files[i]);
	free(ctx->ca_files);
	ctx->ca_files = nullptr;
	ctx->ca_count = 0;
}

// The backend's context, made with the recorded settings on first use;
// NULL when the backend cannot be loaded or cannot make one.
ustream_ssl_ctx *real_context(ustream_ssl_ctx *ctx)
{
	if (ctx->real || !load_backend())
		return ctx->real;
	ctx->real = backend->context_new(ctx->server);
	if (!ctx->real)
		return nullptr;
	for (size_t i = 0; i < ctx->ca_count; i++)
		backend->context_add_ca_crt_file(ctx->real, ctx->ca_files[i]);
	drop_ca_files(ctx);
	return ctx->real;
}

// Whether file opens for reading as a regular file; far cheaper than
// parsing it.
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

// A copy of file's name that still names it after the working directory
// changes; NULL when there is no memory or no working directory.
char *lasting_name(const char *file)
{
	if (file[0] == '/')
		return strdup(file);
	char dir[PATH_MAX];
	if (!getcwd(dir, sizeof dir))
		return nullptr;
	size_t dir_len = strlen(dir), len = strlen(file);
	char *name = static_cast<char *>(malloc(dir_len + 1 + len + 1));
	if (!name)
		return nullptr;
	memcpy(name, dir, dir_len);
	name[dir_len] = '/';
	memcpy(name + dir_len + 1, file, len + 1);
	return name;
}

int record_ca_file(ustream_ssl_ctx *ctx, const char *file)
{
	char *copy = lasting_name(file);
	void *grown = copy ? realloc(ctx->ca_files, (ctx->ca_count + 1) * sizeof(char *)) : nullptr;
	if (!grown) {
		free(copy);
		return -1;
	}
	ctx->ca_files = static_cast<char **>(grown);
	ctx->ca_files[ctx->ca_count++] = copy;
	return 0;
}

ustream_ssl_ctx *context_new(bool server)
{
	ustream_ssl_ctx *ctx = static_cast<ustream_ssl_ctx *>(calloc(1, sizeof *ctx));
	if (ctx)
		ctx->server = server;
	return ctx;
}

int context_set_crt_file(ustream_ssl_ctx *ctx, const char *file)
{
	ustream_ssl_ctx *real = ctx ? real_context(ctx) : nullptr;
	return real ? backend->context_set_crt_file(real, file) : -1;
}

int context_set_key_file(ustream_ssl_ctx *ctx, const char *file)
{
	ustream_ssl_ctx *real = ctx ? real_context(ctx) : nullptr;
	return real ? backend->context_set_key_file(real, file) : -1;
}

int context_add_ca_crt_file(ustream_ssl_ctx *ctx, const char *file)
{
	if (!ctx || !file)
		return -1;
	if (ctx->real)
		return backend->context_add_ca_crt_file(ctx->real, file);
	return readable_file(file) ? record_ca_file(ctx, file) : -1;
}

void context_free(ustream_ssl_ctx *ctx)
{
	if (!ctx)
		return;
	if (ctx->real)
		backend->context_free(ctx->real);
	drop_ca_files(ctx);
	free(ctx);
}

ustream_ssl_session *session_new(ustream_ssl_ctx *ctx, int fd, const char *server_name)
{
	ustream_ssl_ctx *real = ctx ? real_context(ctx) : nullptr;
	return real ? backend->session_new(real, fd, server_name) : nullptr;
}

// A session exists only once the backend is loaded: the rest forwards.
int session_handshake(ustream_ssl_session *s)
{
	return backend->session_handshake(s);
}

unsigned int session_verify(ustream_ssl_session *s)
{
	return backend->session_verify(s);
}

int session_read(ustream_ssl_session *s, void *buf, size_t len)
{
	return backend->session_read(s, buf, len);
}

int session_write(ustream_ssl_session *s, const void *buf, size_t len)
{
	return backend->session_write(s, buf, len);
}

const char *session_error(ustream_ssl_session *s)
{
	return backend->session_error(s);
}

void session_free(ustream_ssl_session *s)
{
	if (s)
		backend->session_free(s);
}

} // namespace

extern "C" __attribute__((visibility("default"))) const struct ustream_ssl_ops ustream_ssl_ops = {
    // Called first, at the program's start. Allocates only the front's
    // record; nothing of OpenSSL is loaded yet. Free with context_free.
    .context_new = context_new,
    // Server contexts: loads the PEM certificate chain at once (so the
    // backend is loaded here). The file stays the caller's.
    .context_set_crt_file = context_set_crt_file,
    // Server contexts: loads the PEM private key at once; it must match the
    // certificate set before.
    .context_set_key_file = context_set_key_file,
    // Any number of times. Before the first session it checks that the
    // file opens and copies its name; the certificates are read on the
    // first session. After that, it reads them at once.
    .context_add_ca_crt_file = context_add_ca_crt_file,
    // Once, after every session of the context has been freed; frees the
    // backend's context and everything recorded.
    .context_free = context_free,
    // Once a connect has completed on fd; fd stays the caller's and must
    // outlive the session. server_name is copied. NULL also when the
    // backend cannot be loaded. Free with session_free.
    .session_new = session_new,
    // Repeated on each WANT status until OK or ERROR.
    .session_handshake = session_handshake,
    // After the handshake; before it, every fault bit is set.
    .session_verify = session_verify,
    // Once the handshake is done; the bytes go into the caller's buffer.
    .session_read = session_read,
    // After a WANT status, repeat with the same bytes (the buffer may move).
    .session_write = session_write,
    // The text belongs to the session and changes with its next failure.
    .session_error = session_error,
    // Before or after the caller closes fd: sends nothing on it.
    .session_free = session_free,
};
