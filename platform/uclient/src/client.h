// What the public calls (client.cc) share with redirects (redirect.cc):
// the views of the URLs in the public record.
#pragma once

#include "client_impl.h"

namespace uclient_detail
{

// Points the public record's url and proxy_url at the current URLs.
void sync_views(uclient_impl *c);

} // namespace uclient_detail
