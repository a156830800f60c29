// The plugin as programs load it. A program loads the plugin and makes a
// context at every start, and may add the system's hundred and more CA
// files, before it knows whether any https URL will be fetched. Loading
// OpenSSL, making an SSL_CTX and parsing the CA files would cost more than
// the rest of such a start. So this front is small and links neither
// OpenSSL nor the C++ library: a context starts as a record of its settings,
// and the backend module beside the plugin, which does the TLS work with
// OpenSSL, is loaded and given the recorded settings on the first session.
// A CA file is read into the record when it is added, so that what it held
// then is what is trusted (a file replaced or removed later changes
// nothing, and a pipe can be read only once); the system's CA files, added
// at every start, are deferred instead: only their names are kept, made
// absolute so that a later change of directory does not change them, and
// they are read on the first session. Bytes that turn out to hold no
// certificate then add no trust anchor, so a chain still validates only
// through what was really loaded. Once a context has its backend, every
// call goes straight through and its result is the backend's.
#include <libustream-ssl/ustream-ssl.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend.h"

// One CA file recorded for the backend: its bytes, or for a deferred file
// its name.
struct ca_source {
	char *name; // deferred: the absolute name; NULL for bytes read
	char *pem;
	size_t len;
};

// The front's own record. real points to the backend's context: a record of
// another module that is only ever handed back to the backend.
struct ustream_ssl_ctx {
	bool server;
	ca_source *cas; // recorded until real is made, in the order added
	size_t ca_count;
	ustream_ssl_ctx *real;
};

namespace
{

const char backend_file[] = "ustream-ssl-backend.so";

// CA files are small (a system bundle is some 200 KiB); a larger one is
// refused, so that a device that never ends cannot fill the memory.
const size_t max_ca_bytes = 16u << 20;

// The backend's table; loaded once, never unloaded.
const ustream_ssl_backend_ops *backend;

// Loads the backend from the folder this plugin was loaded from, never
// through a search path: it must be the one built with this front.
const ustream_ssl_backend_ops *load_backend()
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
	backend =
	    static_cast<const ustream_ssl_backend_ops *>(dlsym(lib, "ustream_ssl_backend_ops"));
	if (!backend)
		dlclose(lib);
	return backend;
}

void drop_ca_files(ustream_ssl_ctx *ctx)
{
	for (size_t i = 0; i < ctx->ca_count; i++) {
		free(ctx->cas[i].name);
		free(ctx->cas[i].pem);
	}
	free(ctx->cas);
	ctx->cas = nullptr;
	ctx->ca_count = 0;
}

// The backend's context, made with the recorded settings on first use;
// NULL when the backend cannot be loaded or cannot make one.
ustream_ssl_ctx *real_context(ustream_ssl_ctx *ctx)
{
	if (ctx->real || !load_backend())
		return ctx->real;
	ctx->real = backend->ops.context_new(ctx->server);
	if (!ctx->real)
		return nullptr;
	for (size_t i = 0; i < ctx->ca_count; i++) {
		const ca_source &ca = ctx->cas[i];
		if (ca.name)
			backend->ops.context_add_ca_crt_file(ctx->real, ca.name);
		else
			backend->context_add_ca_crt_pem(ctx->real, ca.pem, ca.len);
	}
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

// Reads all of file into *data (malloc'd) and *len: any file type that
// reads to an end, a pipe too. False when it cannot be opened or read, or
// holds more than max_ca_bytes.
bool read_whole(const char *file, char **data, size_t *len)
{
	int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
	if (fd < 0)
		return false;
	char *buf = nullptr;
	size_t size = 0, room = 0;
	bool ok = true;
	for (;;) {
		if (size == room) {
			// One byte beyond the limit tells a file of the limit from a
			// longer one.
			size_t grown = room ? room * 2 : 16384;
			if (grown > max_ca_bytes + 1)
				grown = max_ca_bytes + 1;
			char *p = size > max_ca_bytes ? nullptr
			                              : static_cast<char *>(realloc(buf, grown));
			if (!p) {
				ok = false;
				break;
			}
			buf = p;
			room = grown;
		}
		ssize_t n = read(fd, buf + size, room - size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			ok = n == 0;
			break;
		}
		size += static_cast<size_t>(n);
	}
	close(fd);
	if (!ok) {
		free(buf);
		return false;
	}
	*data = buf;
	*len = size;
	return true;
}

// Takes over source's texts; frees them when it cannot keep them.
int record_ca(ustream_ssl_ctx *ctx, ca_source source)
{
	void *grown = realloc(ctx->cas, (ctx->ca_count + 1) * sizeof *ctx->cas);
	if (!grown) {
		free(source.name);
		free(source.pem);
		return -1;
	}
	ctx->cas = static_cast<ca_source *>(grown);
	ctx->cas[ctx->ca_count++] = source;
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
	return real ? backend->ops.context_set_crt_file(real, file) : -1;
}

int context_set_key_file(ustream_ssl_ctx *ctx, const char *file)
{
	ustream_ssl_ctx *real = ctx ? real_context(ctx) : nullptr;
	return real ? backend->ops.context_set_key_file(real, file) : -1;
}

int context_add_ca_crt_file(ustream_ssl_ctx *ctx, const char *file)
{
	if (!ctx || !file)
		return -1;
	if (ctx->real)
		return backend->ops.context_add_ca_crt_file(ctx->real, file);
	ca_source ca = {};
	return read_whole(file, &ca.pem, &ca.len) ? record_ca(ctx, ca) : -1;
}

int context_add_ca_crt_file_deferred(ustream_ssl_ctx *ctx, const char *file)
{
	if (!ctx || !file)
		return -1;
	if (ctx->real)
		return backend->ops.context_add_ca_crt_file(ctx->real, file);
	if (!readable_file(file))
		return -1;
	ca_source ca = {};
	ca.name = lasting_name(file);
	return ca.name ? record_ca(ctx, ca) : -1;
}

void context_free(ustream_ssl_ctx *ctx)
{
	if (!ctx)
		return;
	if (ctx->real)
		backend->ops.context_free(ctx->real);
	drop_ca_files(ctx);
	free(ctx);
}

ustream_ssl_session *session_new(ustream_ssl_ctx *ctx, int fd, const char *server_name)
{
	ustream_ssl_ctx *real = ctx ? real_context(ctx) : nullptr;
	return real ? backend->ops.session_new(real, fd, server_name) : nullptr;
}

// A session exists only once the backend is loaded: the rest forwards.
int session_handshake(ustream_ssl_session *s)
{
	return backend->ops.session_handshake(s);
}

unsigned int session_verify(ustream_ssl_session *s)
{
	return backend->ops.session_verify(s);
}

int session_read(ustream_ssl_session *s, void *buf, size_t len)
{
	return backend->ops.session_read(s, buf, len);
}

int session_write(ustream_ssl_session *s, const void *buf, size_t len)
{
	return backend->ops.session_write(s, buf, len);
}

const char *session_error(ustream_ssl_session *s)
{
	return backend->ops.session_error(s);
}

void session_free(ustream_ssl_session *s)
{
	if (s)
		backend->ops.session_free(s);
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
    // Any number of times. Before the first session it reads the file's
    // bytes into the record (no OpenSSL yet); they are decoded on the
    // first session. After that, it reads and indexes them at once.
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
    // As context_add_ca_crt_file, but before the first session it only
    // checks that the file opens as a regular file and copies its name;
    // the file is read on the first session.
    .context_add_ca_crt_file_deferred = context_add_ca_crt_file_deferred,
};
