#include "request.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "ascii.h"

namespace uclient_detail
{
namespace
{

void add_field(std::string *out, std::string_view name, std::string_view value)
{
	out->append(name).append(": ").append(value).append("\r\n");
}

// RFC 7617: the credentials are user-id ":" password, so a user name alone
// (a URL's "user@") goes with an empty password.
void add_basic(std::string *out, std::string_view name, const std::string *credentials)
{
	if (!credentials)
		return;
	out->append(name).append(": Basic ");
	if (credentials->find(':') == std::string::npos)
		append_base64(*credentials + ':', out);
	else
		append_base64(*credentials, out);
	out->append("\r\n");
}

} // namespace

bool is_token(std::string_view name)
{
	if (name.empty())
		return false;
	for (unsigned char c : name)
		if (!is_alpha(c) && !is_digit(c) && !std::strchr("!#$%&'*+-.^_`|~", c))
			return false;
	return true;
}

bool is_framing_field(std::string_view name)
{
	// Entries must stay lower case or not, but whole: lengths are compared first, then letters
	// without regard to case.
	static constexpr std::string_view fields[] = {
	    "host",       "content-length", "transfer-encoding",
	    "connection", "authorization",  "proxy-authorization"};
	// Most names differ from all of these in length alone.
	for (std::string_view field : fields)
		if (name.size() == field.size() &&
		    strncasecmp(name.data(), field.data(), field.size()) == 0)
			return true;
	return false;
}

void append_base64(std::string_view in, std::string *out)
{
	static const char table[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	size_t at = out->size();
	// Rounds up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
	// Resizing may move the buffer, so p is taken afterwards and in must not point into out.
	out->resize(at + (in.size() + 2) / 3 * 4);
	char *p = out->data() + at;
	size_t i = 0;
	for (; i + 2 < in.size(); i += 3, p += 4) {
		// The casts keep bytes from 0x80 up from sign-extending, so v stays within 24 bits and v
		// >> 18 within the table.
		unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 |
		             (unsigned char)in[i + 2];
		p[0] = table[v >> 18];
		p[1] = table[(v >> 12) & 63];
		p[2] = table[(v >> 6) & 63];
		p[3] = table[v & 63];
	}
	if (i == in.size())
		return;
	// One or two bytes remain: "a" (0x61) becomes 0x610000, indexes 24 and 16, giving "YQ==".
	unsigned v = (unsigned char)in[i] << 16;
	if (i + 2 == in.size())
		v |= (unsigned char)in[i + 1] << 8;
	p[0] = table[v >> 18];
	p[1] = table[(v >> 12) & 63];
	p[2] = i + 2 == in.size() ? table[(v >> 6) & 63] : '=';
	p[3] = '=';
}

void append_request_head(const request_head_parts &parts, std::string *out)
{
	out->append(*parts.method).append(" ");
	if (parts.absolute_form)
		out->append(url_text(*parts.target));
	else
		out->append(parts.target->location);
	out->append(" HTTP/1.1\r\n");
	if (parts.host)
		add_field(out, "Host", *parts.host);
	else
		add_field(out, "Host", host_field(*parts.target));
	add_basic(out, "Authorization", parts.credentials);
	add_basic(out, "Proxy-Authorization", parts.proxy_credentials);
	for (const auto &[name, value] : *parts.headers)
		if (!is_framing_field(name))
			add_field(out, name, value);
	// An empty body with send_length set still gets "Content-Length: 0".
	if (parts.body_length || parts.send_length)
		add_field(out, "Content-Length", std::to_string(parts.body_length));
	if (!parts.keep_alive)
		add_field(out, "Connection", "close");
	out->append("\r\n");
}

// Carries only the proxy's credentials, since the proxy reads this head.
std::string connect_head(const url_parts &target, const std::string *proxy_credentials)
{
	std::string out = "CONNECT " + authority(target) + " HTTP/1.1\r\n";
	add_field(&out, "Host", authority(target));
	add_basic(&out, "Proxy-Authorization", proxy_credentials);
	out += "\r\n";
	return out;
}

} // namespace uclient_detail
