// The run driver's routines for the rest of the program: the proxy for a URL
// and the ways a request or the run ends.
#pragma once

#include <libuclient/uclient.h>

// The proxy URL from the environment variable "<scheme>_proxy" for url, or
// none. The text belongs to the environment.
const char *proxy_for_url(const char *url);
// Ends the request in flight: starts the next URL, or stops the run.
void finish_request(struct uclient *cl);
// Stops the run: closes a URL-named output, disconnects, cancels the loop.
void stop_run(struct uclient *cl);
