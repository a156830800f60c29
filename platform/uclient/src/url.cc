// URLs after RFC 3986: references checked against its grammar, resolved by
// its section 5, and the parts spelt as the client sends them. A library
// would cost every run its loading for what is done here in a few hundred
// instructions.
#include "url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "ascii.h"

namespace uclient_detail
{
namespace
{

// What each byte may be in a URL, one table lookup per byte.
enum char_class : unsigned short {
	refused = 1,    // a control byte: could split a request
	encoded = 2,    // no URI holds it; percent-encoded where the web writes it
	unreserved = 4, // RFC 3986's unreserved
	sub_delim = 8,  // and its sub-delims
	colon = 16,     // the gen-delims that parts but the host may hold
	at = 32,
	slash = 64,
	question = 128,
	mended = 256, // % and #: kept or encoded by what follows or went before
};

constexpr std::array<unsigned short, 256> make_classes()
{
	std::array<unsigned short, 256> t{};
	for (int c = 0; c < 256; c++) {
		if (c < 0x20 || c == 0x7f)
			t[c] = refused;
		else if (c > 0x7f)
			t[c] = encoded;
		else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
			t[c] = unreserved;
	}
	for (unsigned char c : std::string_view(" \"<>[\\]^`{|}"))
		t[c] = encoded;
	for (unsigned char c : std::string_view("-._~"))
		t[c] = unreserved;
	for (unsigned char c : std::string_view("!$&'()*+,;="))
		t[c] = sub_delim;
	t[':'] = colon;
	t['@'] = at;
	t['/'] = slash;
	t['?'] = question;
	t['%'] = mended;
	t['#'] = mended;
	return t;
}

constexpr std::array<unsigned short, 256> classes = make_classes();

// The classes each part may hold besides whole percent-encodings.
constexpr unsigned short host_chars = unreserved | sub_delim;
constexpr unsigned short userinfo_chars = host_chars | colon;
constexpr unsigned short path_chars = userinfo_chars | at | slash;
constexpr unsigned short query_chars = path_chars | question;

int hex_value(char c)
{
	if (is_digit((unsigned char)c))
		return c - '0';
	c = to_lower(c);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

bool is_scheme_char(unsigned char c)
{
	return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// True when s holds only bytes of the classes allowed and whole
// percent-encodings: the shape of every part but the host's literals and
// the port.
bool is_made_of(std::string_view s, unsigned short allowed)
{
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = s[i];
		if (classes[c] & allowed)
			continue;
		if (c != '%' || s.size() - i < 3 || hex_value(s[i + 1]) < 0 ||
		    hex_value(s[i + 2]) < 0)
			return false;
		i += 2;
	}
	return true;
}

bool is_digits(std::string_view s)
{
	for (unsigned char c : s)
		if (!is_digit(c))
			return false;
	return true;
}

// A URI reference split into its parts; the views point into the text.
struct reference {
	std::string_view scheme, authority, userinfo, host, port, path, query;
	bool has_scheme = false, has_authority = false, has_userinfo = false, has_query = false;
	bool is_ipv6 = false;
	unsigned char ipv6[16] = {};
};

// The inside of an IP literal; only IPv6 addresses are taken (an IPvFuture
// names nothing the client can reach).
bool take_ip_literal(std::string_view inside, reference *r)
{
	char text[64];
	if (inside.empty() || inside.size() >= sizeof(text))
		return false;
	inside.copy(text, inside.size());
	text[inside.size()] = '\0';
	if (inet_pton(AF_INET6, text, r->ipv6) != 1)
		return false;
	r->is_ipv6 = true;
	return true;
}

bool take_authority(std::string_view a, reference *r)
{
	r->authority = a;
	size_t at = a.find('@');
	if (at != a.npos) {
		r->userinfo = a.substr(0, at);
		r->has_userinfo = true;
		if (!is_made_of(r->userinfo, userinfo_chars))
			return false;
		a.remove_prefix(at + 1);
	}
	size_t colon;
	if (!a.empty() && a[0] == '[') {
		size_t close = a.find(']');
		if (close == a.npos || !take_ip_literal(a.substr(1, close - 1), r))
			return false;
		r->host = a.substr(1, close - 1);
		colon = close + 1;
		if (colon < a.size() && a[colon] != ':')
			return false;
	} else {
		colon = a.find(':');
		r->host = a.substr(0, colon);
		if (!is_made_of(r->host, host_chars))
			return false;
	}
	if (colon < a.size())
		r->port = a.substr(colon + 1);
	return is_digits(r->port);
}

// Splits text as RFC 3986's URI-reference; false when it is none.
bool split_reference(std::string_view text, reference *r)
{
	size_t hash = text.find('#');
	if (hash != text.npos) {
		if (!is_made_of(text.substr(hash + 1), query_chars))
			return false;
		text = text.substr(0, hash);
	}
	size_t question = text.find('?');
	if (question != text.npos) {
		r->query = text.substr(question + 1);
		r->has_query = true;
		if (!is_made_of(r->query, query_chars))
			return false;
		text = text.substr(0, question);
	}
	size_t i = 0;
	while (i < text.size() && is_scheme_char((unsigned char)text[i]))
		i++;
	if (i > 0 && i < text.size() && text[i] == ':' && is_alpha((unsigned char)text[0])) {
		r->scheme = text.substr(0, i);
		r->has_scheme = true;
		text.remove_prefix(i + 1);
	}
	if (text.substr(0, 2) == "//") {
		size_t slash = text.find('/', 2);
		r->has_authority = true;
		if (!take_authority(text.substr(2, slash - 2), r))
			return false;
		text = slash == text.npos ? std::string_view() : text.substr(slash);
	} else if (!r->has_scheme) {
		// A first segment with a colon would have been a scheme.
		std::string_view first = text.substr(0, text.find('/'));
		if (first.find(':') != first.npos)
			return false;
	}
	r->path = text;
	return is_made_of(r->path, path_chars);
}

// True when s is word, lower case, in any case.
bool is_word(std::string_view s, std::string_view word)
{
	if (s.size() != word.size())
		return false;
	for (size_t i = 0; i < s.size(); i++)
		if (to_lower(s[i]) != word[i])
			return false;
	return true;
}

std::string lower(std::string_view s)
{
	std::string out(s);
	for (char &c : out)
		c = to_lower(c);
	return out;
}

// Fills out from a reference with a scheme and an authority; -1 when it is
// not a usable http(s) URL.
int take_parts(const reference &r, url_parts *out)
{
	url_parts parts;
	if (!r.has_scheme || !r.has_authority)
		return -1;
	parts.scheme = lower(r.scheme);
	if (parts.scheme != "http" && parts.scheme != "https")
		return -1;
	if (r.is_ipv6) {
		// One spelling of each address, whatever the URL wrote.
		char text[INET6_ADDRSTRLEN];
		if (!inet_ntop(AF_INET6, r.ipv6, text, sizeof(text)))
			return -1;
		parts.host = text;
	} else if (r.host.find('%') == r.host.npos) {
		parts.host = lower(r.host);
	} else {
		// Resolved by name, so by what the encodings stand for; a name
		// holds no more than an unencoded host may.
		parts.host = lower(percent_decode(r.host));
		for (unsigned char c : parts.host)
			if (!(classes[c] & host_chars))
				return -1;
	}
	if (parts.host.empty() || take_port(r.port, parts.scheme, &parts.port) < 0)
		return -1;
	parts.location = r.path.empty() ? "/" : r.path;
	if (r.has_query)
		parts.location.append("?").append(r.query);
	if (r.has_userinfo) {
		parts.userinfo = percent_decode(r.userinfo);
		parts.has_userinfo = true;
	}
	*out = std::move(parts);
	return 0;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in)
{
	auto drop_last_segment = [](std::string *out) {
		size_t slash = out->rfind('/');
		out->erase(slash == std::string::npos ? 0 : slash);
	};
	std::string out;
	out.reserve(in.size());
	while (!in.empty()) {
		if (in.substr(0, 3) == "../") {
			in.remove_prefix(3);
		} else if (in.substr(0, 2) == "./") {
			in.remove_prefix(2);
		} else if (in.substr(0, 3) == "/./") {
			in.remove_prefix(2);
		} else if (in == "/.") {
			in = "/";
		} else if (in.substr(0, 4) == "/../") {
			in.remove_prefix(3);
			drop_last_segment(&out);
		} else if (in == "/..") {
			in = "/";
			drop_last_segment(&out);
		} else if (in == "." || in == "..") {
			in = {};
		} else {
			size_t end = in.find('/', 1);
			out.append(in.substr(0, end));
			in = end == in.npos ? std::string_view() : in.substr(end);
		}
	}
	return out;
}

// The host as a URL's authority spells it: an IPv6 literal (the only kind
// of host with a colon) in brackets.
std::string bracketed_host(const url_parts &parts)
{
	if (parts.host.find(':') == std::string::npos)
		return parts.host;
	return "[" + parts.host + "]";
}

// Where the authority begins in a text that starts with "scheme://"; npos
// for any other text.
size_t after_scheme_prefix(std::string_view text)
{
	if (text.empty() || !is_alpha((unsigned char)text[0]))
		return text.npos;
	size_t i = 1;
	while (i < text.size() && is_scheme_char((unsigned char)text[i]))
		i++;
	return text.substr(i, 3) == "://" ? i + 3 : text.npos;
}

// prepare_url_text with the authority known to begin at authority (npos:
// there is none).
int prepare(std::string_view text, size_t authority, std::string *out)
{
	static const char hex[] = "0123456789ABCDEF";
	out->clear();
	out->reserve(text.size());
	// The authority keeps an IP literal's brackets and its % as written,
	// and takes no space: its host and user information are read as they
	// stand, not mended.
	size_t authority_end = text.npos; // found when first needed
	bool in_fragment = false;
	size_t plain = 0; // where the bytes not yet copied begin
	for (size_t i = 0; i < text.size(); i++) {
		unsigned char c = text[i];
		if (!(classes[c] & (refused | encoded | mended)))
			continue;
		if (classes[c] & refused)
			return -1;
		if (authority_end == text.npos)
			authority_end = std::min(text.find_first_of("/?#", authority), text.size());
		if (i >= authority && i < authority_end) {
			if (c == ' ')
				return -1;
			if (c == '[' || c == ']' || !(classes[c] & encoded))
				continue;
		} else if (c == '%') {
			if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
			    hex_value(text[i + 2]) >= 0)
				continue;
		} else if (c == '#' && !in_fragment) {
			in_fragment = true;
			continue;
		}
		const char escaped[] = {'%', hex[c >> 4], hex[c & 15]};
		out->append(text.substr(plain, i - plain)).append(escaped, sizeof(escaped));
		plain = i + 1;
	}
	out->append(text.substr(plain));
	return 0;
}

} // namespace

int prepare_url_text(std::string_view text, std::string *out)
{
	size_t authority = after_scheme_prefix(text);
	if (authority == text.npos && text.substr(0, 2) == "//")
		authority = 2;
	return prepare(text, authority, out);
}

int prepare_absolute_url(std::string_view text, std::string *out)
{
	size_t authority = after_scheme_prefix(text);
	if (authority != text.npos)
		return prepare(text, authority, out);
	// "https:/host/x" is no host named "https": it names a scheme and no
	// host at all.
	std::string_view scheme = text.substr(0, text.find(':'));
	if (scheme.size() < text.size() && (is_word(scheme, "http") || is_word(scheme, "https")))
		return -1;
	std::string with_scheme;
	with_scheme.reserve(text.size() + 7);
	with_scheme.append("http://").append(text);
	return prepare(with_scheme, 7, out);
}

std::string percent_decode(std::string_view in)
{
	std::string out;
	out.reserve(in.size());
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

int take_port(std::string_view text, const std::string &scheme, std::string *port)
{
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

const char *default_port(const std::string &scheme)
{
	return scheme == "https" ? "443" : "80";
}

int parse_url(std::string_view text, url_parts *out)
{
	std::string prepared;
	if (prepare_absolute_url(text, &prepared) < 0)
		return -1;
	reference r;
	if (!split_reference(prepared, &r))
		return -1;
	return take_parts(r, out);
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

int resolve_url(const url_parts &base, std::string_view reference_text, url_parts *out)
{
	std::string prepared;
	reference r;
	if (reference_text.empty() || prepare_url_text(reference_text, &prepared) < 0 ||
	    !split_reference(prepared, &r))
		return -1;
	// RFC 3986 section 5.2.2; the base's path is absolute and has no dot
	// segments, being a location this client sent.
	std::string_view base_location = base.location;
	size_t question = base_location.find('?');
	std::string_view base_path = base_location.substr(0, question);
	std::string authority_text = host_field(base);
	std::string_view scheme = r.has_scheme ? r.scheme : std::string_view(base.scheme);
	std::string path;
	std::string_view query = r.query;
	bool has_query = r.has_query;
	if (r.has_scheme || r.has_authority) {
		if (!r.has_authority)
			return -1; // no host to name
		authority_text = r.authority;
		path = remove_dot_segments(r.path);
	} else if (r.path.empty()) {
		path = base_path;
		if (!has_query && question != base_location.npos) {
			query = base_location.substr(question + 1);
			has_query = true;
		}
	} else if (r.path[0] == '/') {
		path = remove_dot_segments(r.path);
	} else {
		std::string merged(base_path.substr(0, base_path.rfind('/') + 1));
		merged.append(r.path);
		path = remove_dot_segments(merged);
	}
	std::string text;
	text.append(scheme).append("://").append(authority_text).append(path);
	if (has_query)
		text.append("?").append(query);
	reference resolved;
	url_parts parts;
	if (!split_reference(text, &resolved) || take_parts(resolved, &parts) < 0)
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
