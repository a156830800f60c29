// Persistent connections (reuse.cc): which requests may leave their
// connection open, keeping it after a complete response, and taking it for
// the next request with the same route.
#pragma once

#include <string_view>

#include "client_impl.h"

namespace uclient_detail
{

// True when a request of this method may leave its connection open: one
// that may be sent again.
bool may_keep_alive(std::string_view method);
// Takes the kept connection for a request with route r, open at once
// (remote_addr is then its peer's), when its route is r and the peer has
// neither closed it nor sent anything since; otherwise closes it. True when
// taken.
bool reuse_take(uclient_impl *c, const route &r, const connection_events *events);
// After a response whose exchange allows another on the connection
// (reusable): keeps it, idle, for the next request with route r when the
// stream can tell it is idle; else closes it.
void reuse_keep_or_close(uclient_impl *c, const route &r, bool reusable);
// The kept connection stirred while idle: closes it unless the stream
// is still quiet.
void reuse_check_kept(uclient_impl *c);
// Closes the kept connection, if any.
void reuse_drop(uclient_impl *c);
// A method set after connecting that must not be sent twice goes on a new
// connection instead of a kept one. False when none can be made.
bool reuse_settle_method(uclient_impl *c, std::string_view method);

} // namespace uclient_detail
