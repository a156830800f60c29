// Request setup: connect, announce the peer, headers, resume offset, form post.
#include "request.h"

#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "output.h"
#include "settings.h"
#include "state.h"

namespace
{

// Seconds to milliseconds, saturated to what the client's int can hold.
int timeout_msecs(int seconds)
{
	int64_t msecs = (int64_t)seconds * 1000;
	if (msecs > INT_MAX)
		return INT_MAX;
	if (msecs < INT_MIN)
		return INT_MIN;
	return (int)msecs;
}

void announce_peer(struct uclient *cl)
{
	char address[64];
	int port = 0;
	uclient_get_addr(address, &port, &cl->remote_addr);
	fprintf(stderr, "Connecting to %s:%d\n", address, port);
}

// The size of the file the output step will write, or 0 when there is none.
uint64_t existing_output_size()
{
	const char *path = fetch_settings.output_path;
	char *derived = nullptr;
	// Standard output has no size to resume from: with "-O -" the name
	// taken from the URL is measured, as it always has been.
	if (!path || strcmp(path, "-") == 0) {
		derived = url_output_name();
		if (!derived)
			return 0;
		path = derived;
	}
	// A name taken from the URL is measured as the output step will open
	// it: a link there is not followed, and only a regular file resumes.
	bool own_name = !fetch_settings.output_path;
	struct stat st;
	int rc = own_name ? lstat(path, &st) : stat(path, &st);
	free(derived);
	if (rc != 0 || st.st_size <= 0 || (own_name && !S_ISREG(st.st_mode)))
		return 0;
	return (uint64_t)st.st_size;
}

void ask_for_rest(struct uclient *cl)
{
	uint64_t size = existing_output_size();
	if (size == 0)
		return;
	char range[64];
	snprintf(range, sizeof(range), "bytes=%" PRIu64 "-", size);
	uclient_http_set_header(cl, "Range", range);
	fetch_state.request.resume_offset = size;
}

} // namespace

int start_request(struct uclient *cl)
{
	fetch_state.request = {};
	uclient_http_set_ssl_ctx(cl, fetch_state.tls_ops, fetch_state.tls_context,
	                         fetch_settings.check_certificate);
	if (fetch_settings.timeout_seconds != 0)
		cl->timeout_msecs = timeout_msecs(fetch_settings.timeout_seconds);
	int rc = uclient_connect(cl);
	if (rc != 0)
		return rc;
	if (!fetch_settings.quiet)
		announce_peer(cl);
	rc = uclient_http_set_request_type(cl, fetch_settings.post_data ? "POST" : "GET");
	if (rc != 0)
		return rc;
	uclient_http_reset_headers(cl);
	uclient_http_set_header(cl, "User-Agent", fetch_settings.user_agent);
	if (fetch_state.resume_this_request)
		ask_for_rest(cl);
	if (fetch_settings.post_data) {
		uclient_http_set_header(cl, "Content-Type", "application/x-www-form-urlencoded");
		uclient_write(cl, fetch_settings.post_data, (int)strlen(fetch_settings.post_data));
	}
	return uclient_request(cl);
}
