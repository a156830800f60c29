// The run driver: start-up, the URL sequence and teardown.
#include "driver.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "body.h"
#include "provider.h"
#include "request.h"
#include "response.h"
#include "settings.h"
#include "state.h"

struct fetch_state fetch_state;

namespace
{

// What main returns; written here alone.
exit_status run_status = exit_status::success;

// The last proxy variable looked up (an empty name before the first): the
// environment stays as it is for the whole run, and a run's URLs mostly
// share their scheme.
struct {
	char name[5 + sizeof("_proxy")];
	const char *value;
} last_proxy_lookup;

const struct uclient_cb fetch_callbacks = {
    .data_read = on_body_data,
    .data_sent = nullptr,
    .data_eof = on_body_end,
    .header_done = on_headers,
    .error = on_client_error,
};

// A standard descriptor left closed by the caller would be handed out by the
// next open: the output file would take in the status lines, or the socket
// the body. Each is held on /dev/null in the direction that makes its use fail
// as the closed one would.
void hold_standard_descriptors()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		if (open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
			return;
	}
}

// Returns true after printing the refusal for the first https URL, when
// the TLS provider cannot be loaded.
bool refuse_https(char **urls, int count, const char *name)
{
	for (int i = 0; i < count; i++) {
		// Case-sensitive, as the refusal has always been: an "HTTPS://"
		// URL is not refused here and fails at its start instead.
		if (strncmp(urls[i], "https", 5) != 0)
			continue;
		if (tls_provider_ready())
			return false;
		// Byte for byte, its odd package pattern included: scripts on
		// devices match this text.
		fprintf(stderr,
		        "%s: SSL support not available, please install one of the "
		        "libustream-.*[ssl|tls] packages as well as the ca-bundle and "
		        "ca-certificates packages.\n",
		        name);
		return true;
	}
	return false;
}

// 0, or -1 when the "user:password" text cannot be made. A user without a
// password is the credentials alone; the client sends it with the colon
// Basic credentials need (RFC 7617).
int build_credentials()
{
	struct fetch_settings &s = fetch_settings;
	if (!s.auth_user)
		return 0;
	if (!s.auth_password) {
		s.credentials = s.auth_user;
		return 0;
	}
	char *text = nullptr;
	if (asprintf(&text, "%s:%s", s.auth_user, s.auth_password) < 0)
		return -1;
	s.credentials = text;
	return 0;
}

// Where a URL's authority begins: after "scheme://" when it starts so,
// else at its start (a "://" further on belongs to a path or a query).
const char *authority_of(const char *url)
{
	const char *p = url;
	if (isalpha((unsigned char)*p))
		while (isalnum((unsigned char)*p) || *p == '+' || *p == '-' || *p == '.')
			p++;
	return p > url && strncmp(p, "://", 3) == 0 ? p + 3 : url;
}

// The Downloading line shows a URL's own password as asterisks. In a URL
// refused for its form the user information cannot be told from the text
// (its password may hold a "#", a "/" or a "?"), so it runs to the last
// "@" of the text.
void print_downloading(const char *url, bool refused)
{
	const char *authority = authority_of(url);
	size_t authority_len = refused ? strlen(authority) : strcspn(authority, "/?#");
	const char *at = (const char *)memrchr(authority, '@', authority_len);
	const char *colon = at ? (const char *)memchr(authority, ':', at - authority) : nullptr;
	if (!colon) {
		fprintf(stderr, "Downloading '%s'\n", url);
		return;
	}
	int head = (int)(colon + 1 - url);
	fprintf(stderr, "Downloading '%.*s", head, url);
	for (const char *p = colon + 1; p < at; p++)
		fputc('*', stderr);
	fprintf(stderr, "%s'\n", at);
}

// The client for the first URL, through its proxy if it has one; *refused
// is whether it could not take the URL.
struct uclient *create_client(const char *url, bool *refused)
{
	const char *proxy = proxy_for_url(url);
	if (!proxy) {
		struct uclient *cl = uclient_new(url, fetch_settings.credentials, &fetch_callbacks);
		*refused = !cl;
		return cl;
	}
	struct uclient *cl = uclient_new(proxy, fetch_settings.credentials, &fetch_callbacks);
	*refused = !cl || uclient_set_proxy_url(cl, url, nullptr) != 0;
	return cl;
}

// A later URL the client cannot take would leave it on the previous one.
int point_client_at(struct uclient *cl, const char *url)
{
	const char *proxy = proxy_for_url(url);
	if (!proxy)
		return uclient_set_url(cl, url, fetch_settings.credentials);
	if (uclient_set_url(cl, proxy, nullptr) != 0)
		return -1;
	return uclient_set_proxy_url(cl, url, fetch_settings.credentials);
}

// A redirect target goes the way its own scheme asks for, as a URL of the
// command line would; an empty variable there means a direct connection.
const char *proxy_for_redirect(const char *url)
{
	const char *proxy = proxy_for_url(url);
	return proxy && *proxy ? proxy : nullptr;
}

// Starts the request for the URL the client now points at. The location is
// kept as started: it names the local file whatever redirects follow.
int begin_url(struct uclient *cl)
{
	free(fetch_state.request_location);
	// None without memory: the URL then names no file (output.cc).
	fetch_state.request_location = strdup(cl->url->location);
	fetch_state.resume_this_request = fetch_settings.resume;
	return start_request(cl);
}

void close_output()
{
	if (fetch_state.output_fd >= 0 && fetch_state.output_fd != 1)
		close(fetch_state.output_fd);
	fetch_state.output_fd = -1;
}

void teardown()
{
	uloop_done();
	uclient_free(fetch_state.client);
	fetch_state.client = nullptr;
	close_output();
	if (fetch_state.tls_context)
		fetch_state.tls_ops->context_free(fetch_state.tls_context);
	fetch_state.tls_context = nullptr;
	progress_release(&fetch_state.progress);
	free(fetch_state.request_location);
	fetch_state.request_location = nullptr;
}

// Stops the run: closes a URL-named output, disconnects, cancels the loop.
void stop_run(struct uclient *cl)
{
	if (!fetch_settings.output_path)
		close_output();
	uclient_disconnect(cl);
	uloop_cancelled = true;
}

// A request that did not go out, once the loop runs, stops the run with
// the start's own result as its status: the client's negative result,
// which the process reports as its low eight bits (255 for -1).
void settle_start(struct uclient *cl, int result)
{
	if (result == 0)
		return;
	run_status = static_cast<exit_status>(result);
	stop_run(cl);
}

// Points the client at the next URL and starts it, or stops the run when
// none is left or the next cannot start.
void start_next_url(struct uclient *cl)
{
	if (fetch_state.pending_count == 0) {
		stop_run(cl);
		return;
	}
	char *url = *fetch_state.pending_urls++;
	fetch_state.pending_count--;
	// The finished request's output is done with; the next opens its own.
	close_output();
	if (point_client_at(cl, url) != 0) {
		run_status = exit_status::failure;
		stop_run(cl);
		return;
	}
	settle_start(cl, begin_url(cl));
}

} // namespace

const char *proxy_for_url(const char *url)
{
	if (!fetch_settings.use_proxy)
		return nullptr;
	const char *colon = strchr(url, ':');
	if (!colon || colon - url > 5)
		return nullptr;
	// "<scheme>_proxy"; the scheme has no NUL before its colon.
	static const char suffix[] = "_proxy";
	char name[sizeof(last_proxy_lookup.name)];
	size_t scheme_len = (size_t)(colon - url);
	memcpy(name, url, scheme_len);
	memcpy(name + scheme_len, suffix, sizeof(suffix));
	if (strcmp(name, last_proxy_lookup.name) != 0) {
		last_proxy_lookup.value = getenv(name);
		memcpy(last_proxy_lookup.name, name, scheme_len + sizeof(suffix));
	}
	return last_proxy_lookup.value;
}

void finish_request(struct uclient *cl, exit_status status, status_timing timing)
{
	bool recorded = status != exit_status::success;
	bool after = timing == status_timing::after_next_start;
	if (recorded && !after)
		run_status = status;
	start_next_url(cl);
	if (recorded && after)
		run_status = status;
}

void restart_request(struct uclient *cl)
{
	settle_start(cl, start_request(cl));
}

namespace
{

// From the Downloading line to teardown.
exit_status run(const char *first_url)
{
	bool refused = false;
	fetch_state.client = create_client(first_url, &refused);
	if (!fetch_settings.quiet)
		print_downloading(first_url, refused);
	// The two start-up failures print even with -q, their texts kept byte
	// for byte (the library's name included) for the scripts that match them.
	if (!fetch_state.client) {
		fprintf(stderr, "Failed to allocate uclient context\n");
		return exit_status::failure;
	}
	uclient_http_set_redirect_proxy(fetch_state.client, proxy_for_redirect);
	if (fetch_settings.address_family != -1)
		uclient_http_set_address_family(fetch_state.client, fetch_settings.address_family);
	if (fetch_settings.use_system_cas)
		add_system_cas_before_first_session();
	if (begin_url(fetch_state.client) != 0) {
		fprintf(stderr, "Failed to establish connection\n");
		run_status = exit_status::network_failed;
	} else {
		uloop_run_timeout(-1);
	}
	teardown();
	return run_status;
}

// What --help and --version print goes to standard output, asked for: a
// text that could not be written there is a failure.
exit_status printed_on_stdout()
{
	return fflush(stdout) == 0 && !ferror(stdout) ? exit_status::success : exit_status::failure;
}

// The command line, then the run. The early failures end the process
// without teardown, as the run has not started.
exit_status run_command_line(int argc, char **argv)
{
	const char *name = argc > 0 ? argv[0] : "webpull";
	if (argc == 0) {
		print_usage(stderr, name);
		return exit_status::failure;
	}
	struct parse_result parsed =
	    parse_command_line(argc, argv, fetch_state.tls_ops, fetch_state.tls_context);
	switch (parsed.end) {
	case parse_end::urls:
		break;
	case parse_end::usage_error:
		print_usage(stderr, name);
		return exit_status::failure;
	case parse_end::directory_failed:
		return exit_status::failure;
	case parse_end::help:
		print_usage(stdout, name);
		return printed_on_stdout();
	case parse_end::version:
		printf("webpull %s\n", WEBPULL_VERSION);
		return printed_on_stdout();
	}
	int first = parsed.first_url;
	if (first >= argc) {
		print_usage(stderr, name);
		return exit_status::failure;
	}
	if (refuse_https(argv + first, argc - first, name))
		return exit_status::failure;
	fetch_state.pending_urls = argv + first + 1;
	fetch_state.pending_count = argc - first - 1;
	uloop_init();
	if (build_credentials() != 0)
		return exit_status::no_memory;
	return run(argv[first]);
}

} // namespace

int main(int argc, char **argv)
{
	signal(SIGPIPE, SIG_IGN);
	hold_standard_descriptors();
	defer_tls_provider();
	return static_cast<int>(run_command_line(argc, argv));
}
