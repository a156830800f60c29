// What the public calls (client.cc) keep for the engine and redirects: the
// views of the URLs in the public record, and the credentials that go with
// the target.
#pragma once

#include <string>

#include "client_impl.h"

namespace uclient_detail
{

// Points the public record's url and proxy_url at the current URLs.
void sync_views(uclient_impl *c);
// The credentials to send to the current target, or NULL.
const std::string *target_credentials(const uclient_impl *c);

} // namespace uclient_detail
