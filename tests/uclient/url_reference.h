// The client's URL rules applied to what uriparser makes of a text: a
// second reading of RFC 3986 for the client's own parser to agree with.
#pragma once

#include <string>

#include "url.h"

namespace url_reference
{

int parse_url(const std::string &text, uclient_detail::url_parts *out);
int resolve_url(const uclient_detail::url_parts &base, const std::string &reference,
                uclient_detail::url_parts *out);

// Whether the client's parse_url and resolve_url agree with the ones above
// on text, and on reference resolved against base. They differ on purpose
// in two places: a reference with a scheme and no authority names no host,
// so the client refuses it where uriparser may find a host in the path
// that removing its dot segments leaves ("http:/..//h/"); and a path that
// begins with "//" stays as resolved, where uriparser may put "/." before
// it ("///a/b" + "x" gives "/.///a/x").
bool parse_agrees(const std::string &text);
bool resolve_agrees(const uclient_detail::url_parts &base, const std::string &reference);

} // namespace url_reference
