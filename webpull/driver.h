// The run driver's routines for the rest of the program: the proxy for a URL
// and the ways a request or the run ends.
#pragma once

#include <libuclient/uclient.h>

// The proxy URL from the environment variable "<scheme>_proxy" for url, or
// none. The text belongs to the environment.
const char *proxy_for_url(const char *url);
// When a finished request's status is recorded, against the start of the
// next URL. Either way a start that succeeds leaves it as it is.
enum class status_timing {
	before_next_start, // a next start that fails replaces it with its own result
	after_next_start,  // an HTTP error status: it outlives even a start that fails
};
// Ends the request in flight: records status (0 records none, and the status
// an earlier request left stands) as timing says, and starts the next URL or
// stops the run. Every request ends here.
void finish_request(struct uclient *cl, int status,
                    status_timing timing = status_timing::before_next_start);
// Stops the run: closes a URL-named output, disconnects, cancels the loop.
void stop_run(struct uclient *cl);
