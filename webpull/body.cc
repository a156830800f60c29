// Body transfer, end of data and client errors.
#include "body.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include "driver.h"
#include "meter.h"
#include "provider.h"
#include "settings.h"
#include "state.h"

namespace
{

struct client_error {
	int code;
	const char *message;
	exit_status status;
	bool tolerable; // ignored when certificates need not validate
};

const struct client_error client_errors[] = {
    {UCLIENT_ERROR_CONNECT, "Connection failed", exit_status::network_failed, false},
    {UCLIENT_ERROR_TIMEDOUT, "Connection timed out", exit_status::network_failed, false},
    {UCLIENT_ERROR_SSL_INVALID_CERT, "Invalid SSL certificate", exit_status::certificate_failed,
     true},
    {UCLIENT_ERROR_SSL_CN_MISMATCH, "Server hostname does not match SSL certificate",
     exit_status::certificate_failed, true},
};

const struct client_error unknown_error = {UCLIENT_ERROR_UNKNOWN, "Unknown error",
                                           exit_status::failure, false};

const struct client_error &error_for(int code)
{
	for (const struct client_error &e : client_errors)
		if (e.code == code)
			return e;
	return unknown_error;
}

// Writes all of buf, resuming after partial writes. 0, or -1 with errno set.
// An output shared in non-blocking mode is waited for, as a blocking one is.
int write_all(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd writable = {.fd = fd, .events = POLLOUT, .revents = 0};
			if (poll(&writable, 1, -1) >= 0 || errno == EINTR)
				continue;
			return -1;
		}
		if (n == 0)
			errno = EIO;
		if (n <= 0)
			return -1;
		buf += n;
		len -= (size_t)n;
	}
	return 0;
}

// Stops the meter and ends its line; a body given up before its end gets
// no last draw before it.
void cut_meter_line()
{
	if (fetch_settings.quiet)
		return;
	uloop_timeout_cancel(&fetch_state.progress_timer);
	fputc('\n', stderr);
}

// The output cannot take the body: end the request rather than leave the
// client holding data nobody will read.
void output_write_failed(struct uclient *cl)
{
	int write_errno = errno;
	cut_meter_line();
	if (!fetch_settings.quiet) {
		errno = write_errno;
		perror("Cannot write output file");
	}
	finish_request(cl, exit_status::output_failed);
}

// How many of n body bytes the range of a resumed 206 still names (all of
// them for other responses); they are taken off what it names.
size_t take_within_range(size_t n)
{
	if (!fetch_state.request.body_bounded)
		return n;
	if (n > fetch_state.request.body_left)
		n = (size_t)fetch_state.request.body_left;
	fetch_state.request.body_left -= n;
	return n;
}

// A resumed 206 that sends more than its range: the bytes past the range's
// end are not written, so the file never outgrows the total it named.
void body_overran_range(struct uclient *cl)
{
	cut_meter_line();
	if (!fetch_settings.quiet)
		fputs("Partial content exceeds its Content-Range\n", stderr);
	finish_request(cl, exit_status::network_failed);
}

// The body ended by its framing, and no shorter than a resumed 206's range.
bool body_complete(const struct uclient *cl)
{
	return cl->data_eof &&
	       !(fetch_state.request.body_bounded && fetch_state.request.body_left != 0);
}

} // namespace

void on_body_data(struct uclient *cl)
{
	if (!fetch_settings.spider && fetch_state.output_fd < 0)
		return;
	char buffer[256];
	for (;;) {
		int n = uclient_read(cl, buffer, sizeof(buffer));
		if (n <= 0)
			return;
		size_t kept = take_within_range((size_t)n);
		fetch_state.request.received_bytes += kept;
		if (!fetch_settings.spider && write_all(fetch_state.output_fd, buffer, kept) != 0) {
			output_write_failed(cl);
			return;
		}
		if (kept < (size_t)n) {
			body_overran_range(cl);
			return;
		}
	}
}

void on_body_end(struct uclient *cl)
{
	if (!fetch_settings.quiet)
		progress_tick(&fetch_state.progress_timer); // the last draw
	cut_meter_line();
	if (!body_complete(cl)) {
		if (!fetch_settings.quiet)
			fputs("Connection reset prematurely\n", stderr);
		finish_request(cl, exit_status::network_failed);
		return;
	}
	if (!fetch_settings.quiet)
		fprintf(stderr, "Download completed (%lu bytes)\n",
		        (unsigned long)fetch_state.request.received_bytes);
	finish_request(cl);
}

void on_client_error(struct uclient *cl, int code)
{
	const struct client_error &e = error_for(code);
	bool tolerated = e.tolerable && !fetch_settings.check_certificate;
	if (!fetch_settings.quiet)
		fprintf(stderr, "Connection error: %s%s\n", e.message,
		        tolerated ? " (ignored)" : "");
	// With no trust anchor at all every certificate fails: say why, as a
	// device without a CA store otherwise looks like a bad server.
	if (!fetch_settings.quiet && !tolerated && code == UCLIENT_ERROR_SSL_INVALID_CERT &&
	    tls_no_system_cas())
		fputs("No system CA certificates found (" WEBPULL_SYSTEM_CA_GLOB
		      "): install ca-certificates or give --ca-certificate\n",
		      stderr);
	// A tolerated fault records nothing: the status an earlier URL left stands.
	if (!tolerated)
		finish_request(cl, e.status);
}
