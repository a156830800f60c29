// Response headers: redirects, the 204 restart, status judgement.
#include "response.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg.h>

#include "driver.h"
#include "output.h"
#include "request.h"
#include "settings.h"
#include "state.h"

namespace
{

enum { HEADER_CONTENT_RANGE, HEADER_CONTENT_LENGTH, HEADER_COUNT };

const struct blobmsg_policy header_policy[HEADER_COUNT] = {
    {.name = "content-range", .type = BLOBMSG_TYPE_STRING},
    {.name = "content-length", .type = BLOBMSG_TYPE_STRING},
};

const int max_redirects = 10;

// True when the response was taken care of: redirect followed, or failed.
bool follow_redirect(struct uclient *cl)
{
	if (fetch_state.redirect_count >= max_redirects)
		return false;
	int rc = uclient_http_redirect(cl);
	if (rc == 0)
		return false;
	if (rc < 0) {
		if (!fetch_settings.quiet)
			fprintf(stderr, "Failed to redirect to %s on %s\n", cl->url->location,
			        cl->url->host);
		finish_request(cl, exit_status::server_refused);
		return true;
	}
	if (!fetch_settings.quiet)
		fprintf(stderr, "Redirected to %s on %s\n", cl->url->location, cl->url->host);
	fetch_state.redirect_count++;
	return true;
}

// A resumed request answered with 204 goes out again as a full request.
void restart_without_range(struct uclient *cl)
{
	fetch_state.resume_this_request = false;
	restart_request(cl);
}

void refuse(struct uclient *cl, const char *message)
{
	if (!fetch_settings.quiet)
		fputs(message, stderr);
	finish_request(cl, exit_status::server_refused);
}

// One number of a Content-Range as "%lu" reads it (blanks, a sign, digits);
// a value beyond 64 bits counts as unreadable. Returns the text after it.
const char *read_number(const char *p, uint64_t *value)
{
	while (isspace((unsigned char)*p))
		p++;
	const char *digits = *p == '+' || *p == '-' ? p + 1 : p;
	if (!isdigit((unsigned char)*digits))
		return nullptr;
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(p, &end, 10);
	if (errno == ERANGE)
		return nullptr;
	*value = v;
	return end;
}

struct content_range {
	uint64_t first;
	uint64_t last;
	uint64_t total;
};

// "bytes <first>-<last>/<total>", as sscanf reads "bytes %lu-%lu/%lu": all
// three numbers must be there, and name bytes that lie within the total.
bool parse_content_range(const char *text, struct content_range *range)
{
	if (strncmp(text, "bytes", 5) != 0)
		return false;
	const char *p = read_number(text + 5, &range->first);
	if (!p || *p != '-')
		return false;
	p = read_number(p + 1, &range->last);
	if (!p || *p != '/')
		return false;
	if (!read_number(p + 1, &range->total))
		return false;
	return range->first <= range->last && range->last < range->total;
}

// The total of a 416's "bytes */<total>"; false for any other form.
bool parse_unsatisfied_range(const char *text, uint64_t *total)
{
	if (strncmp(text, "bytes", 5) != 0)
		return false;
	const char *p = text + 5;
	while (isspace((unsigned char)*p))
		p++;
	if (p[0] != '*' || p[1] != '/')
		return false;
	p = read_number(p + 2, total);
	return p && *p == '\0';
}

// A usable 206 gives its range in *accepted: it starts at or before the
// offset the Range asked for (a start beyond it would leave a hole in the
// file, so it counts as invalid) and ends at the total's last byte.
// The refusals keep their texts byte for byte for the scripts that match
// them, the "Error: " that only the first carries included.
bool accept_partial(struct uclient *cl, struct blob_attr *range, struct content_range *accepted)
{
	if (!fetch_state.resume_this_request) {
		refuse(cl, "Error: Partial content received, full content requested\n");
		return false;
	}
	if (!range) {
		refuse(cl, "Content-Range header is missing\n");
		return false;
	}
	struct content_range r = {};
	if (!parse_content_range(blobmsg_get_string(range), &r) ||
	    r.first > fetch_state.request.resume_offset) {
		refuse(cl, "Content-Range header is invalid\n");
		return false;
	}
	// A range that stops short of the total would leave a file that looks
	// complete and is not; nothing is written for it.
	if (r.last + 1 != r.total) {
		if (!fetch_settings.quiet)
			fprintf(stderr,
			        "Content-Range bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64
			        " does not complete the file\n",
			        r.first, r.last, r.total);
		finish_request(cl, exit_status::server_refused);
		return false;
	}
	*accepted = r;
	// The body must be the bytes the range names, no fewer, no more.
	fetch_state.request.body_bounded = true;
	fetch_state.request.body_left = r.last - r.first + 1;
	return true;
}

// A 416 is "already complete" unless it names a total other than the size
// the Range was measured from.
bool range_is_complete(struct blob_attr *range)
{
	uint64_t total = 0;
	if (!range || !parse_unsatisfied_range(blobmsg_get_string(range), &total))
		return true;
	return total == fetch_state.request.resume_offset;
}

void refuse_status(struct uclient *cl)
{
	if (!fetch_settings.quiet)
		fprintf(stderr, "HTTP error %d\n", cl->status_code);
	finish_request(cl, exit_status::server_refused, status_timing::after_next_start);
}

// True when the response is accepted and its body should be stored; a 206
// fills *range.
bool judge_status(struct uclient *cl, struct blob_attr **headers, struct content_range *range)
{
	switch (cl->status_code) {
	case 200:
	case 204:
		return true;
	case 206:
		return accept_partial(cl, headers[HEADER_CONTENT_RANGE], range);
	case 416:
		if (!range_is_complete(headers[HEADER_CONTENT_RANGE])) {
			refuse_status(cl);
			return false;
		}
		if (!fetch_settings.quiet)
			fputs("File download already fully retrieved; nothing to do.\n", stderr);
		finish_request(cl);
		return false;
	default:
		refuse_status(cl);
		return false;
	}
}

void output_failed(struct uclient *cl)
{
	if (!fetch_settings.quiet)
		perror("Cannot open output file");
	finish_request(cl, exit_status::output_failed);
}

void accept_response(struct uclient *cl, struct blob_attr **headers,
                     const struct content_range *range)
{
	if (fetch_settings.spider)
		return;
	if (headers[HEADER_CONTENT_LENGTH])
		fetch_state.request.content_length =
		    strtoul(blobmsg_get_string(headers[HEADER_CONTENT_LENGTH]), nullptr, 10);
	// A resumed file ends up exactly the resource: an answer in full is
	// written from byte 0 and a partial one names the total.
	uint64_t size = cl->status_code == 206 ? range->total : 0;
	fetch_state.output_fd = open_output(range->first, size);
	if (fetch_state.output_fd < 0)
		output_failed(cl);
}

} // namespace

void on_headers(struct uclient *cl)
{
	if (follow_redirect(cl))
		return;
	if (cl->status_code == 204 && fetch_state.resume_this_request) {
		restart_without_range(cl);
		return;
	}
	struct blob_attr *headers[HEADER_COUNT] = {};
	blobmsg_parse(header_policy, HEADER_COUNT, headers, blob_data(cl->meta),
	              blob_len(cl->meta));
	struct content_range range = {};
	if (judge_status(cl, headers, &range))
		accept_response(cl, headers, &range);
}
