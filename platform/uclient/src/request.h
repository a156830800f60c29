// Request text: the header block of a request, or of a proxy's CONNECT.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url.h"

namespace uclient_detail
{

using header_list = std::vector<std::pair<std::string, std::string>>;

// What the header block of a request is made of.
struct request_head_parts {
	const std::string *method;
	const url_parts *target;
	bool absolute_form;                   // plain http through a proxy
	const std::string *credentials;       // Authorization: Basic, or NULL
	const std::string *proxy_credentials; // Proxy-Authorization: Basic, or NULL
	const header_list *headers;           // the caller's, in the order set
	size_t body_length;
	bool send_length; // Content-Length even for an empty body
	bool keep_alive;  // no "Connection: close": the connection may be kept
	// The Host value, or NULL: made from target.
	const std::string *host = nullptr;
};

// Appends the header block of the request, ending with the empty line, to
// out.
void append_request_head(const request_head_parts &parts, std::string *out);

// The CONNECT request that opens a tunnel to target's host and port.
std::string connect_head(const url_parts &target, const std::string *proxy_credentials);

// True when name is an HTTP token (RFC 9110).
bool is_token(std::string_view name);

// True for fields the client writes itself: a caller's value for them is
// not sent, so that nothing but the client frames the message.
bool is_framing_field(std::string_view name);

// Appends the base64 form of in to out.
void append_base64(std::string_view in, std::string *out);

} // namespace uclient_detail
