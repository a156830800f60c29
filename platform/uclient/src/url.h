// URL handling for the client: parsing, validation, reference resolution
// and file names. Nothing here touches the network.
#pragma once

#include <string>
#include <string_view>

namespace uclient_detail
{

// A parsed http or https URL in the form the client sends it.
struct url_parts {
	std::string scheme;   // "http" or "https", lower case
	std::string host;     // lower case; an IPv6 literal without brackets
	std::string port;     // decimal, the scheme's default when absent
	std::string location; // path and query, at least "/"; no fragment
	std::string userinfo; // percent-decoded user information, or empty
	bool has_userinfo = false;
};

// Parses text into out: prepare_absolute_url, then RFC 3986's grammar.
// A host is percent-decoded. Returns 0, or -1 when the text holds a
// control byte, names another scheme or no host, has a bad port, or is no
// URL at all (out is then unchanged).
int parse_url(std::string_view text, url_parts *out);

// The absolute URL of parts ("scheme://host[:port]location"), IPv6 hosts in
// brackets, the port only when it is not the scheme's default; no
// user information.
std::string url_text(const url_parts &parts);

// "host" or "host:port" as a Host field value: brackets for IPv6, the port
// only when it is not the scheme's default.
std::string host_field(const url_parts &parts);

// "host:port" as CONNECT names its target: brackets for IPv6, the port
// always.
std::string authority(const url_parts &parts);

// Resolves reference (a Location value) against base into out, following
// RFC 3986. User information in the reference is dropped: a server does not
// choose credentials. 0, or -1 when the reference is refused or unusable.
int resolve_url(const url_parts &base, std::string_view reference, url_parts *out);

// True when a and b name the same origin: scheme, host and port.
bool same_origin(const url_parts &a, const url_parts &b);

// The default port of scheme ("80" or "443").
const char *default_port(const std::string &scheme);

// Copies text into out as the web writes URLs, mended into a URI: in the
// path, query and fragment, bytes no URI holds (a space, [ ] { } | ^ " < >
// \ ` and bytes above 0x7f) and a % without two hex digits after it are
// percent-encoded, and so is a # after the fragment's own. The authority
// keeps its [ ] (an IP literal's) and its % as written. -1 for a control
// byte anywhere, which could split a request, or a space in the authority.
int prepare_url_text(std::string_view text, std::string *out);

// prepare_url_text for a URL given by the user: a text without "scheme://"
// is taken as http, but -1 for "http:" or "https:" without it.
int prepare_absolute_url(std::string_view text, std::string *out);

// in with each well-formed percent-encoding decoded.
std::string percent_decode(std::string_view in);

// The port as the client spells it: the scheme's default for an empty text;
// -1 unless text is a decimal number from 1 to 65535.
int take_port(std::string_view text, const std::string &scheme, std::string *port);

// The file name for location as uclient_get_url_filename describes it, or
// an empty text when none is usable.
std::string url_filename(const std::string &location);

} // namespace uclient_detail
