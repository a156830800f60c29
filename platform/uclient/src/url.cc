// URL parsing and resolution on uriparser; our own code only decides what
// the client accepts and how parts are spelt on the wire.
#include "url.h"

#include <arpa/inet.h>
#include <uriparser/Uri.h>

#include <cstring>
#include <memory>

#include "ascii.h"

namespace uclient_detail
{
namespace
{

struct uri_deleter {
	void operator()(UriUriA *uri) const
	{
		uriFreeUriMembersA(uri);
		delete uri;
	}
};
using uri_ptr = std::unique_ptr<UriUriA, uri_deleter>;

std::string range_text(const UriTextRangeA &r)
{
	if (!r.first || !r.afterLast)
		return {};
	return std::string(r.first, r.afterLast);
}

bool is_refused_byte(unsigned char c)
{
	return c <= 0x20 || c == 0x7f;
}

// Printable ASCII that RFC 3986 does not allow anywhere in a URI.
bool needs_encoding(unsigned char c)
{
	switch (c) {
	case '"':
	case '<':
	case '>':
	case '\\':
	case '^':
	case '`':
	case '{':
	case '|':
	case '}':
		return true;
	default:
		return c > 0x7f;
	}
}

// Encodes what uriparser would refuse but a user may type; -1 for bytes
// that could split a request.
int prepare_text(const std::string &text, std::string *out)
{
	static const char hex[] = "0123456789ABCDEF";
	out->clear();
	out->reserve(text.size());
	size_t plain = 0; // where the bytes not yet copied begin
	for (size_t i = 0; i < text.size(); i++) {
		unsigned char c = text[i];
		if (is_refused_byte(c))
			return -1;
		if (!needs_encoding(c))
			continue;
		const char escaped[] = {'%', hex[c >> 4], hex[c & 15]};
		out->append(text, plain, i - plain).append(escaped, sizeof(escaped));
		plain = i + 1;
	}
	out->append(text, plain, std::string::npos);
	return 0;
}

bool has_scheme_prefix(const std::string &text)
{
	size_t sep = text.find("://");
	if (sep == std::string::npos || sep == 0 || !is_alpha((unsigned char)text[0]))
		return false;
	for (size_t i = 1; i < sep; i++) {
		unsigned char c = text[i];
		if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
			return false;
	}
	return true;
}

uri_ptr parse_uri(const std::string &text)
{
	uri_ptr uri(new UriUriA());
	const char *error = nullptr;
	if (uriParseSingleUriA(uri.get(), text.c_str(), &error) != URI_SUCCESS)
		return nullptr;
	return uri;
}

int hex_value(char c)
{
	if (is_digit((unsigned char)c))
		return c - '0';
	c = to_lower(c);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

std::string percent_decode(const std::string &in)
{
	std::string out;
	for (size_t i = 0; i < in.size(); i++) {
		int hi, lo;
		if (in[i] == '%' && i + 2 < in.size() && (hi = hex_value(in[i + 1])) >= 0 &&
		    (lo = hex_value(in[i + 2])) >= 0) {
			out.push_back(static_cast<char>(hi * 16 + lo));
			i += 2;
		} else {
			out.push_back(in[i]);
		}
	}
	return out;
}

std::string lower(std::string s)
{
	for (char &c : s)
		c = to_lower(c);
	return s;
}

int take_port(const UriUriA &uri, const std::string &scheme, std::string *port)
{
	std::string text = range_text(uri.portText);
	if (text.empty()) {
		*port = default_port(scheme);
		return 0;
	}
	unsigned long value = 0;
	// Checked before each digit, so that a long run of digits never overflows.
	for (char c : text) {
		if (!is_digit((unsigned char)c) || value > 65535)
			return -1;
		value = value * 10 + static_cast<unsigned long>(c - '0');
	}
	if (value == 0 || value > 65535)
		return -1;
	*port = std::to_string(value);
	return 0;
}

std::string take_location(const UriUriA &uri)
{
	std::string location;
	for (const UriPathSegmentA *seg = uri.pathHead; seg; seg = seg->next)
		location += "/" + range_text(seg->text);
	if (location.empty())
		location = "/";
	if (uri.query.first)
		location += "?" + range_text(uri.query);
	return location;
}

// Fills out from an absolute URI; -1 when it is not a usable http(s) URL.
int take_parts(const UriUriA &uri, url_parts *out)
{
	url_parts parts;
	parts.scheme = lower(range_text(uri.scheme));
	if (parts.scheme != "http" && parts.scheme != "https")
		return -1;
	if (uri.hostData.ipFuture.first || !uri.hostText.first)
		return -1;
	parts.host = lower(range_text(uri.hostText));
	if (uri.hostData.ip6) {
		// One spelling of each address, whatever the URL wrote.
		char text[INET6_ADDRSTRLEN];
		if (!inet_ntop(AF_INET6, uri.hostData.ip6->data, text, sizeof(text)))
			return -1;
		parts.host = text;
	}
	if (parts.host.empty())
		return -1;
	if (take_port(uri, parts.scheme, &parts.port) < 0)
		return -1;
	parts.location = take_location(uri);
	if (uri.userInfo.first) {
		parts.userinfo = percent_decode(range_text(uri.userInfo));
		parts.has_userinfo = true;
	}
	*out = std::move(parts);
	return 0;
}

std::string uri_to_string(const UriUriA &uri)
{
	int chars = 0;
	if (uriToStringCharsRequiredA(&uri, &chars) != URI_SUCCESS)
		return {};
	std::string text(static_cast<size_t>(chars) + 1, '\0');
	if (uriToStringA(text.data(), &uri, chars + 1, nullptr) != URI_SUCCESS)
		return {};
	text.resize(std::strlen(text.c_str()));
	return text;
}

// The host as a URL's authority spells it: an IPv6 literal (the only kind
// of host with a colon) in brackets.
std::string bracketed_host(const url_parts &parts)
{
	if (parts.host.find(':') == std::string::npos)
		return parts.host;
	return "[" + parts.host + "]";
}

} // namespace

const char *default_port(const std::string &scheme)
{
	return scheme == "https" ? "443" : "80";
}

int parse_url(const std::string &text, url_parts *out)
{
	std::string prepared;
	if (prepare_text(text, &prepared) < 0)
		return -1;
	if (!has_scheme_prefix(prepared))
		prepared.insert(0, "http://");
	uri_ptr uri = parse_uri(prepared);
	if (!uri)
		return -1;
	return take_parts(*uri, out);
}

std::string host_field(const url_parts &parts)
{
	std::string host = bracketed_host(parts);
	if (parts.port != default_port(parts.scheme))
		host += ":" + parts.port;
	return host;
}

std::string authority(const url_parts &parts)
{
	return bracketed_host(parts) + ":" + parts.port;
}

std::string url_text(const url_parts &parts)
{
	return parts.scheme + "://" + host_field(parts) + parts.location;
}

int resolve_url(const url_parts &base, const std::string &reference, url_parts *out)
{
	std::string prepared;
	if (reference.empty() || prepare_text(reference, &prepared) < 0)
		return -1;
	// uriparser points into the texts it parsed: they must outlive it.
	std::string base_text = url_text(base);
	uri_ptr base_uri = parse_uri(base_text);
	uri_ptr ref_uri = parse_uri(prepared);
	if (!base_uri || !ref_uri)
		return -1;
	uri_ptr resolved(new UriUriA());
	if (uriAddBaseUriA(resolved.get(), ref_uri.get(), base_uri.get()) != URI_SUCCESS)
		return -1;
	std::string text = uri_to_string(*resolved);
	uri_ptr absolute = text.empty() ? nullptr : parse_uri(text);
	url_parts parts;
	if (!absolute || take_parts(*absolute, &parts) < 0)
		return -1;
	parts.userinfo.clear();
	parts.has_userinfo = false;
	*out = std::move(parts);
	return 0;
}

bool same_origin(const url_parts &a, const url_parts &b)
{
	return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string url_filename(const std::string &location)
{
	std::string path = location.substr(0, location.find_first_of("?#"));
	std::string name = percent_decode(path.substr(path.rfind('/') + 1));
	if (name.empty() || name == "." || name == "..")
		return {};
	for (unsigned char c : name)
		if (c == '/' || c < 0x20 || c == 0x7f)
			return {};
	return name;
}

} // namespace uclient_detail
