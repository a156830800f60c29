// The run driver's routines for the rest of the program: the proxy for a URL
// and the ways a request ends. The driver owns the run's exit status: these
// are the only ways to record one.
#pragma once

#include <libuclient/uclient.h>

#include "status.h"

// The proxy URL from the environment variable "<scheme>_proxy" for url, or
// none. The text belongs to the environment.
const char *proxy_for_url(const char *url);
// When a finished request's status is recorded, against the start of the
// next URL. Either way a start that succeeds leaves it as it is.
enum class status_timing {
	before_next_start, // a next start that fails replaces it with its own result
	after_next_start,  // an HTTP error status: it outlives even a start that fails
};
// Ends the request in flight: records status (success records none, and the
// status an earlier request left stands) as timing says, and starts the next
// URL or stops the run. Every request ends here.
void finish_request(struct uclient *cl, exit_status status = exit_status::success,
                    status_timing timing = status_timing::before_next_start);
// Sends the request in flight again, as it is now set up (the 204 to a Range
// asks for it in full); its new response comes back as the first did. A start
// that fails stops the run as a further URL's failed start does, with the
// start's own result as the status.
void restart_request(struct uclient *cl);
