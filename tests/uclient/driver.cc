// uclient-driver: runs the HTTP client in the event loop as the downloader
// does and prints what happens, for the end-to-end tests and bench/client.
// Events go to standard error one line each; body bytes to standard output.
// Exit status: 0 the last request ended complete, 2 cut short, 1 by an
// error callback, 3 connect or request failed, 4 a redirect could not be
// followed, 5 a URL was refused, 64 usage.
#include <dlfcn.h>
#include <getopt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <libubox/uloop.h>
#include <libuclient/uclient.h>

#include "blob_fields.h"

namespace
{

// Runs one client through a chain of requests and reports each event. The options land in opts,
// start() sends a request, and the loop's callbacks then drive everything: headers may lead to a
// redirect, body bytes are drained, and an end or an error reaches finish(), which starts the next
// URL or cancels the loop. Callbacks receive only the client, so options, TLS contexts, byte count
// and outcome are shared through file-wide variables. Each request's ending overwrites outcome,
// which main() returns.
enum exit_code {
	EXIT_COMPLETE = 0,
	EXIT_ERROR = 1,
	EXIT_CUT_SHORT = 2,
	EXIT_START_FAILED = 3,
	EXIT_REDIRECT_FAILED = 4,
	EXIT_REFUSED_URL = 5,
	EXIT_USAGE = 64,
};

// The char pointers refer to argv or to literals and are never freed. The record also changes
// during the run: redirects counts down, then is emptied from the front, and the later_ settings
// overwrite method and insecure.
struct driver_options {
	const char *plugin = UCLIENT_DRIVER_PLUGIN;
	bool tls = false;
	std::vector<const char *> ca_files;
	bool insecure = false;
	const char *proxy = nullptr;
	const char *auth = nullptr;
	// 0 keeps the client's own timeout.
	int timeout = 0;
	const char *method = "GET";
	const char *later_method = nullptr; // of every request after the first
	// The TLS settings of every request after the first: "insecure", or
	// "context" (another context with the same CA files).
	const char *later_tls = nullptr;
	const char *body = nullptr;
	std::vector<std::pair<std::string, std::string>> headers;
	int family = AF_UNSPEC;
	int redirects = 0;
	int read_size = 256;
	bool discard = false;
	bool no_read = false;
	int pause = 0;      // ms the loop runs between one request's end and the next
	bool go_on = false; // a URL that cannot be started does not end the run
	std::deque<const char *> then;
	const char *url = nullptr;
};

driver_options opts;
const ustream_ssl_ops *ssl_ops;
ustream_ssl_ctx *ssl_ctx;
ustream_ssl_ctx *first_ctx; // when --later-tls context replaced it
unsigned long long body_bytes;
// Starts as a failure, so a run that ends without a request finishing is not reported as complete.
int outcome = EXIT_ERROR;
std::vector<char> read_buf;

void event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void event(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	fflush(stderr);
}

// Starts the request on the client's current URL; false when it failed.
bool start(uclient *cl)
{
	// Only a new start resets the count; a followed redirect does not pass through here and keeps
	// adding to it.
	body_bytes = 0;
	if (opts.timeout > 0)
		cl->timeout_msecs = opts.timeout;
	// Handed over for every request because later_tls_settings() may have changed the context or
	// the checking since the last one. Both pointers are null when no plugin was loaded.
	uclient_http_set_ssl_ctx(cl, ssl_ops, ssl_ctx, !opts.insecure);
	int r = uclient_connect(cl);
	if (r != 0) {
		event("connect-failed %d", r);
		outcome = EXIT_START_FAILED;
		return false;
	}
	char addr[64];
	int port;
	uclient_get_addr(addr, &port, &cl->remote_addr);
	event("connect %s %d", addr, port);
	uclient_http_set_request_type(cl, opts.method);
	// Clears the fields set for the previous request, so that each request starts from
	// opts.headers alone.
	uclient_http_reset_headers(cl);
	for (const auto &[name, value] : opts.headers)
		uclient_http_set_header(cl, name.c_str(), value.c_str());
	if (opts.body)
		uclient_write(cl, opts.body, (int)strlen(opts.body));
	r = uclient_request(cl);
	if (r != 0) {
		event("request-failed %d", r);
		outcome = EXIT_START_FAILED;
		return false;
	}
	return true;
}

int point_at(uclient *cl, const char *url)
{
	if (!opts.proxy)
		return uclient_set_url(cl, url, opts.auth);
	// The proxy is first set as the ordinary URL; uclient_set_proxy_url() then moves it aside and
	// puts the target in its place. Both steps are repeated for each URL because uclient_set_url()
	// drops an earlier proxy. The credentials go with the target, not with the proxy.
	if (uclient_set_url(cl, opts.proxy, nullptr) < 0)
		return -1;
	return uclient_set_proxy_url(cl, url, opts.auth);
}

ustream_ssl_ctx *new_context();

void later_tls_settings()
{
	if (!opts.later_tls)
		return;
	if (strcmp(opts.later_tls, "insecure") == 0)
		opts.insecure = true;
	else if (!first_ctx && ssl_ctx) {
		// The swap happens once: the second request gets a new context and the third keeps it,
		// since first_ctx is then set. The old context is kept for main() to free after the
		// client.
		first_ctx = ssl_ctx;
		ssl_ctx = new_context();
	}
}

uloop_timeout pause_timer;
// The timer callback receives only the timer, so the client waits here.
uclient *paused;

void next_url(uclient *cl);

void on_pause_end(uloop_timeout *)
{
	next_url(paused);
}

// The request is over: go on with the next --then URL (after --pause), or
// stop.
void finish(uclient *cl)
{
	// The pause applies only between requests; after the last URL the run ends at once.
	if (opts.pause > 0 && !opts.then.empty()) {
		paused = cl;
		pause_timer.cb = on_pause_end;
		uloop_timeout_set(&pause_timer, opts.pause);
		return;
	}
	next_url(cl);
}

// Returns with a request under way, or disconnects and cancels the loop. A failed start moves on
// to the next URL only with --go-on, while a refused URL ends the run even then.
void next_url(uclient *cl)
{
	while (!opts.then.empty()) {
		const char *url = opts.then.front();
		opts.then.pop_front();
		if (opts.later_method)
			opts.method = opts.later_method;
		later_tls_settings();
		if (point_at(cl, url) < 0) {
			outcome = EXIT_REFUSED_URL;
			break;
		}
		if (start(cl))
			return;
		if (!opts.go_on)
			break;
	}
	uclient_disconnect(cl);
	uloop_cancelled = true;
}

void print_meta(uclient *cl)
{
	for_each_field(cl->meta, [](const char *name, const char *value) {
		event("header %s: %s", name, value);
	});
}

void on_header_done(uclient *cl)
{
	event("headers %d", cl->status_code);
	print_meta(cl);
	// With no redirects left, the response counts as final: given --redirects 1 and two redirects
	// in a row, the second is reported and read to its end like any other answer.
	if (opts.redirects <= 0)
		return;
	int r = uclient_http_redirect(cl);
	// 0 means there was no redirect to follow, so the response simply continues. A positive result
	// means the client is already on its way to the new URL, which the event below prints.
	if (r == 0)
		return;
	event("redirect %d %s %s", r, cl->url->host, cl->url->location);
	if (r > 0) {
		opts.redirects--;
		return;
	}
	outcome = EXIT_REDIRECT_FAILED;
	finish(cl);
}

void on_data_read(uclient *cl)
{
	if (opts.no_read)
		return;
	int n;
	while ((n = uclient_read(cl, read_buf.data(), opts.read_size)) > 0) {
		body_bytes += (unsigned)n;
		if (!opts.discard && fwrite(read_buf.data(), 1, (size_t)n, stdout) != (size_t)n)
			exit(EXIT_ERROR);
	}
}

void on_data_eof(uclient *cl)
{
	// Pushes the body out before the eof line, so whoever sees that line can already read all of
	// it.
	fflush(stdout);
	event("eof %d %llu", cl->data_eof ? 1 : 0, body_bytes);
	outcome = cl->data_eof ? EXIT_COMPLETE : EXIT_CUT_SHORT;
	finish(cl);
}

void on_error(uclient *cl, int code)
{
	event("error %d", code);
	bool certificate =
	    code == UCLIENT_ERROR_SSL_INVALID_CERT || code == UCLIENT_ERROR_SSL_CN_MISMATCH;
	// With --insecure a certificate error is reported but does not end the request.
	if (certificate && opts.insecure)
		return;
	outcome = EXIT_ERROR;
	finish(cl);
}

const uclient_cb callbacks = {
    .data_read = on_data_read,
    .data_sent = nullptr,
    .data_eof = on_data_eof,
    .header_done = on_header_done,
    .error = on_error,
};

// Also the way out when the plugin or a CA file fails to load, so those end with status 64 too.
[[noreturn]] void usage(const char *why)
{
	fprintf(stderr, "uclient-driver: %s\n", why);
	exit(EXIT_USAGE);
}

int number(const char *text)
{
	char *end;
	long v = strtol(text, &end, 10);
	// The whole text must be a number: "12x" stops at the x and is refused. The upper bound of
	// 1073741824 fits an int and also catches overflow, where strtol() returns the largest long.
	if (*text == '\0' || *end != '\0' || v < 0 || v > 1 << 30)
		usage("bad number");
	return (int)v;
}

void add_header(const char *text)
{
	// Splits at the first colon, so "X-A: b:c" gives the name X-A and the value b:c.
	const char *colon = strchr(text, ':');
	if (!colon)
		usage("header needs 'Name: value'");
	const char *value = colon + 1;
	while (*value == ' ')
		value++;
	opts.headers.emplace_back(std::string(text, colon), value);
}

void parse_options(int argc, char **argv)
{
	// The short option string is empty, so the letters serve only as keys for the switch below.
	static const option long_options[] = {
	    {"plugin", required_argument, nullptr, 'P'},
	    {"tls", no_argument, nullptr, 'T'},
	    {"ca", required_argument, nullptr, 'C'},
	    {"insecure", no_argument, nullptr, 'k'},
	    {"proxy", required_argument, nullptr, 'x'},
	    {"auth", required_argument, nullptr, 'u'},
	    {"timeout", required_argument, nullptr, 't'},
	    {"method", required_argument, nullptr, 'm'},
	    {"later-method", required_argument, nullptr, 'L'},
	    {"body", required_argument, nullptr, 'b'},
	    {"header", required_argument, nullptr, 'H'},
	    {"family", required_argument, nullptr, 'f'},
	    {"redirects", required_argument, nullptr, 'r'},
	    {"read-size", required_argument, nullptr, 's'},
	    {"discard", no_argument, nullptr, 'd'},
	    {"then", required_argument, nullptr, 'n'},
	    {"no-read", no_argument, nullptr, 'N'},
	    {"pause", required_argument, nullptr, 'p'},
	    {"later-tls", required_argument, nullptr, 'l'},
	    {"go-on", no_argument, nullptr, 'g'},
	    {nullptr, 0, nullptr, 0},
	};
	int c;
	while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
		switch (c) {
		case 'P':
			opts.plugin = optarg;
			break;
		case 'T':
			opts.tls = true;
			break;
		case 'C':
			opts.ca_files.push_back(optarg);
			break;
		case 'k':
			opts.insecure = true;
			break;
		case 'x':
			opts.proxy = optarg;
			break;
		case 'u':
			opts.auth = optarg;
			break;
		case 't':
			opts.timeout = number(optarg);
			break;
		case 'm':
			opts.method = optarg;
			break;
		case 'L':
			opts.later_method = optarg;
			break;
		case 'b':
			opts.body = optarg;
			break;
		case 'H':
			add_header(optarg);
			break;
		case 'f': {
			int f = number(optarg);
			if (f != 4 && f != 6)
				usage("family is 4 or 6");
			opts.family = f == 4 ? AF_INET : AF_INET6;
			break;
		}
		case 'r':
			opts.redirects = number(optarg);
			break;
		case 's':
			opts.read_size = number(optarg);
			break;
		case 'd':
			opts.discard = true;
			break;
		case 'n':
			opts.then.push_back(optarg);
			break;
		case 'N':
			opts.no_read = true;
			break;
		case 'p':
			opts.pause = number(optarg);
			break;
		case 'l':
			if (strcmp(optarg, "insecure") != 0 && strcmp(optarg, "context") != 0)
				usage("later-tls is insecure or context");
			opts.later_tls = optarg;
			break;
		case 'g':
			opts.go_on = true;
			break;
		default:
			usage("unknown option");
		}
	}
	if (optind != argc - 1)
		usage("one URL expected");
	// number() has already refused negatives, so this catches 0, with which no read could take any
	// data.
	if (opts.read_size < 1)
		usage("read size must be positive");
	opts.url = argv[optind];
}

// Looks only at the URLs given up front. For an http URL that redirects to https, --tls or --ca
// gets the plugin loaded.
bool https_involved()
{
	if (opts.tls || !opts.ca_files.empty() || strncasecmp(opts.url, "https", 5) == 0)
		return true;
	for (const char *url : opts.then)
		if (strncasecmp(url, "https", 5) == 0)
			return true;
	return false;
}

ustream_ssl_ctx *new_context()
{
	ustream_ssl_ctx *ctx = ssl_ops->context_new(false);
	if (!ctx)
		usage("the TLS plugin gives no context");
	for (const char *file : opts.ca_files)
		if (ssl_ops->context_add_ca_crt_file(ctx, file) < 0)
			usage("CA file not loaded");
	return ctx;
}

void load_plugin()
{
	// The handle is never closed: ssl_ops points into the library and is needed until the contexts
	// are freed.
	void *lib = dlopen(opts.plugin, RTLD_NOW | RTLD_LOCAL);
	if (!lib)
		usage(dlerror());
	ssl_ops = static_cast<const ustream_ssl_ops *>(dlsym(lib, "ustream_ssl_ops"));
	if (!ssl_ops)
		usage("the TLS plugin gives no context");
	ssl_ctx = new_context();
}

} // namespace

int main(int argc, char **argv)
{
	parse_options(argc, argv);
	read_buf.resize((size_t)opts.read_size);
	if (https_involved())
		load_plugin();
	uloop_init();
	uclient *cl = uclient_new(opts.proxy ? opts.proxy : opts.url, opts.auth, &callbacks);
	if (!cl || (opts.proxy && uclient_set_proxy_url(cl, opts.url, nullptr) < 0)) {
		return EXIT_REFUSED_URL;
	}
	if (opts.family != AF_UNSPEC)
		uclient_http_set_address_family(cl, opts.family);
	bool started = start(cl);
	if (!started && opts.go_on) {
		next_url(cl);
		// next_url() cancels the loop only when it could start nothing, so the flag tells whether
		// a request is running.
		started = !uloop_cancelled;
	}
	if (started)
		uloop_run_timeout(-1);
	// The client goes first, as it was given these contexts for its connections.
	uclient_free(cl);
	if (ssl_ctx)
		ssl_ops->context_free(ssl_ctx);
	if (first_ctx)
		ssl_ops->context_free(first_ctx);
	uloop_done();
	return outcome;
}
