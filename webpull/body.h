// Body, end-of-data and error callbacks of the client.
#pragma once

#include <libuclient/uclient.h>

// Moves every held body byte to the output (or counts it in spider mode).
void on_body_data(struct uclient *cl);
// Last meter draw and the completion or premature-end line; ends the request.
void on_body_end(struct uclient *cl);
// Reports a client error; ends the request unless the error is a tolerated
// certificate fault.
void on_client_error(struct uclient *cl, int code);
