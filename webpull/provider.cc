// The TLS provider on first need. Loading the plugin (and with it OpenSSL)
// at every start cost a plain-http run more than the rest of its start-up,
// and adding the system CA files more (a glob and a read of each); so the
// option parser and the client are handed a stand-in table and context. The
// stand-ins load the provider on the first call that needs it and forward
// every call; sessions exist only once it is loaded, so their calls forward
// at once. Failures stay silent: an https URL on the command line is refused
// up front when the provider cannot be loaded or makes no context, and a
// session that cannot be made fails the connect, as it does without any
// provider.
#include "provider.h"

#include <dlfcn.h>
#include <glob.h>
#include <limits.h>
#include <link.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "state.h"

namespace
{

const struct ustream_ssl_ops *provider;
struct ustream_ssl_ctx *provider_context;
bool load_tried;
bool system_cas_pending;
bool system_cas_missing; // looked for at the first session, none matched

// Only ever handed back to the stand-in table, which ignores it: its
// address merely makes the context present for the client.
char stand_in_context_mark;

// The plugin in the program's private folder, ../lib/webpull from the folder
// of the running binary as the kernel names it (what $ORIGIN means to the
// loader). A path is opened as it is, with no search: no other library of
// that name can stand in for it, and the program needs no RUNPATH, which
// would have the loader look for each of its own libraries in that folder
// first, at every start (about twenty failed lookups, 7 % of a plain-http
// start). In a root without /proc the binary's folder is unknown, and the
// plugin is the one installed where the build installs it.
const char *plugin_path(char *path, size_t size)
{
	static const char plugin[] = "/../lib/webpull/libustream-ssl.so";
	ssize_t n = readlink("/proc/self/exe", path, size);
	if (n < 0)
		return WEBPULL_INSTALLED_PLUGIN;
	if (n == 0 || static_cast<size_t>(n) >= size)
		return nullptr;
	path[n] = '\0';
	char *slash = strrchr(path, '/');
	if (!slash || static_cast<size_t>(slash - path) + sizeof plugin > size)
		return nullptr;
	memcpy(slash, plugin, sizeof plugin);
	return path;
}

// The table as this program knows it, whole: a library that exports a
// smaller object of that name, or leaves an entry empty, is not the plugin.
const struct ustream_ssl_ops *whole_table(void *symbol)
{
	void *entry = nullptr;
	Dl_info info;
	if (!symbol || !dladdr1(symbol, &info, &entry, RTLD_DL_SYMENT) || !entry ||
	    static_cast<const ElfW(Sym) *>(entry)->st_size < sizeof(struct ustream_ssl_ops))
		return nullptr;
	const struct ustream_ssl_ops *t = static_cast<const struct ustream_ssl_ops *>(symbol);
	bool whole = t->context_new && t->context_set_crt_file && t->context_set_key_file &&
	             t->context_add_ca_crt_file && t->context_free && t->session_new &&
	             t->session_handshake && t->session_verify && t->session_read &&
	             t->session_write && t->session_error && t->session_free &&
	             t->context_add_anchor_crt_file && t->session_idle && t->session_resume;
	return whole ? t : nullptr;
}

void load_provider()
{
	load_tried = true;
	char path[PATH_MAX];
	// Bound at once: a plugin that needs a symbol no library defines (one
	// built against another OpenSSL) is refused here rather than ending the
	// process at its first call, and binding OpenSSL's symbols in one pass
	// is cheaper than one at a time.
	const char *file = plugin_path(path, sizeof path);
	void *library = file ? dlopen(file, RTLD_NOW) : nullptr;
	if (!library)
		return;
	// The library is never unloaded.
	provider = whole_table(dlsym(library, "ustream_ssl_ops"));
	if (provider)
		provider_context = provider->context_new(false);
}

struct ustream_ssl_ctx *real_context()
{
	if (!load_tried)
		load_provider();
	return provider_context;
}

// Each file is read once, here: the provider takes its bytes when it is
// added.
void add_system_cas()
{
	glob_t found = {};
	glob(WEBPULL_SYSTEM_CA_GLOB, 0, nullptr, &found);
	for (size_t i = 0; i < found.gl_pathc; i++)
		provider->context_add_ca_crt_file(provider_context, found.gl_pathv[i]);
	system_cas_missing = found.gl_pathc == 0;
	globfree(&found);
}

// A CA file named by the user (--ca-certificate) is a trust anchor in its
// own right, self-signed or not; the system's keep needing their roots.
int stand_in_add_ca_crt_file(struct ustream_ssl_ctx *, const char *file)
{
	struct ustream_ssl_ctx *ctx = real_context();
	return ctx ? provider->context_add_anchor_crt_file(ctx, file) : -1;
}

void stand_in_context_free(struct ustream_ssl_ctx *)
{
	if (provider_context)
		provider->context_free(provider_context);
	provider_context = nullptr;
}

struct ustream_ssl_session *stand_in_session_new(struct ustream_ssl_ctx *, int fd,
                                                 const char *server_name)
{
	struct ustream_ssl_ctx *ctx = real_context();
	if (!ctx)
		return nullptr;
	if (system_cas_pending) {
		system_cas_pending = false;
		add_system_cas();
	}
	return provider->session_new(ctx, fd, server_name);
}

int stand_in_handshake(struct ustream_ssl_session *s)
{
	return provider->session_handshake(s);
}

unsigned int stand_in_verify(struct ustream_ssl_session *s)
{
	return provider->session_verify(s);
}

int stand_in_read(struct ustream_ssl_session *s, void *buf, size_t len)
{
	return provider->session_read(s, buf, len);
}

int stand_in_write(struct ustream_ssl_session *s, const void *buf, size_t len)
{
	return provider->session_write(s, buf, len);
}

const char *stand_in_error(struct ustream_ssl_session *s)
{
	return provider->session_error(s);
}

void stand_in_session_free(struct ustream_ssl_session *s)
{
	provider->session_free(s);
}

int stand_in_idle(struct ustream_ssl_session *s)
{
	return provider->session_idle(s);
}

int stand_in_resume(struct ustream_ssl_session *s, int port)
{
	return provider->session_resume(s, port);
}

// webpull calls only the CA file, the free and the session entries.
const struct ustream_ssl_ops stand_in_ops = {
    .context_new = nullptr,
    .context_set_crt_file = nullptr,
    .context_set_key_file = nullptr,
    .context_add_ca_crt_file = stand_in_add_ca_crt_file,
    .context_free = stand_in_context_free,
    .session_new = stand_in_session_new,
    .session_handshake = stand_in_handshake,
    .session_verify = stand_in_verify,
    .session_read = stand_in_read,
    .session_write = stand_in_write,
    .session_error = stand_in_error,
    .session_free = stand_in_session_free,
    .context_add_anchor_crt_file = nullptr,
    .session_idle = stand_in_idle,
    .session_resume = stand_in_resume,
};

} // namespace

void defer_tls_provider()
{
	fetch_state.tls_ops = &stand_in_ops;
	fetch_state.tls_context =
	    reinterpret_cast<struct ustream_ssl_ctx *>(&stand_in_context_mark);
}

bool tls_provider_ready()
{
	return real_context() != nullptr;
}

void add_system_cas_before_first_session()
{
	system_cas_pending = true;
}

bool tls_no_system_cas()
{
	return system_cas_missing;
}
