// Sending one request on the run's client.
#pragma once

#include <libuclient/uclient.h>

// Connects and sends the request for the client's current URL: counters
// reset, TLS and timeout applied, User-Agent, Range (when resuming a
// non-empty file) and the form post. Returns 0 when the request went out and
// the client will call back, else the failing client call's non-zero result.
int start_request(struct uclient *cl);
