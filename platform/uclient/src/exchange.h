// The exchange on an open stream (exchange.cc): the request written, the
// response read, parsed and handed to the caller's callbacks.
#pragma once

#include "client_impl.h"

namespace uclient_detail
{

// Ends the response: closes the connection, then the data_eof callback.
void end_with_eof(uclient_impl *c, bool complete);
// Parses what rx holds and calls back; false when the request is gone.
bool process(uclient_impl *c);
// Writes what is pending and reads what the peer sent.
void step_open(uclient_impl *c);
// The stream is ready: the request goes out and the answer is read.
void begin_open(uclient_impl *c);

} // namespace uclient_detail
