// Response parsing on Beast's basic_parser: fields into the header table,
// body bytes into the client's body buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <libubox/blobmsg.h>

namespace uclient_detail
{

// Body bytes held for the caller: a span of the input given to parser_feed,
// which stays in place until the caller has taken all of it. Parsing stops
// while bytes are held, so the body is never copied inside the client.
struct body_buffer {
	const char *data = nullptr;
	size_t len = 0;

	bool empty() const { return len == 0; }
};

enum class parse_result {
	more,        // needs more input (or the held body bytes taken)
	header_done, // a final response's header block is complete
	done,        // the message is complete
	bad,         // malformed, oversized or conflicting
};

class response_parser;

struct parser_deleter {
	void operator()(response_parser *p) const;
};
using parser_ptr = std::unique_ptr<response_parser, parser_deleter>;

// A parser for one response; head is true for one that has no body
// whatever its fields say (the answer to CONNECT). The fields go into meta,
// or nowhere when it is NULL.
parser_ptr parser_new(body_buffer *body, blob_buf *meta, bool head);
// Makes p a parser for a new response with a body as its fields frame it,
// with the same body buffer and table; cannot fail.
void parser_restart(response_parser *p);

// Feeds up to len bytes at data, consuming what it can into *used. Stops
// after a header block, so that the caller sees header_done before any of
// that response's body, and at the first body bytes, which it leaves held
// in body (pointing into data: keep those bytes in place until they are
// taken). 1xx responses are skipped inside. Returns what happened.
parse_result parser_feed(response_parser *p, const char *data, size_t len, size_t *used);

// The peer closed the connection: true when the message's framing is now
// complete (an EOF-delimited body), false when it was cut short.
bool parser_finish_at_eof(response_parser *p);

// The response lets the connection carry another request: HTTP/1.1 without
// "Connection: close" (or 1.0 with keep-alive), framed by its own length.
bool parser_keep_alive(const response_parser *p);

// Bytes the body still brings by its Content-Length; UINT64_MAX when its
// length is not told (chunked, or up to the close).
uint64_t parser_length_left(const response_parser *p);

bool parser_done(const response_parser *p);
int parser_status(const response_parser *p);

// Copies up to len held bytes to buf and returns their number. Inline: it
// runs once for every chunk the caller reads.
inline size_t body_take(body_buffer *body, char *buf, size_t len)
{
	size_t n = std::min(len, body->len);
	if (n == 0)
		return 0;
	std::memcpy(buf, body->data, n);
	body->data += n;
	body->len -= n;
	return n;
}

} // namespace uclient_detail
