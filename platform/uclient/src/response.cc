#include "response.h"

// Beast's own checks stay on in every build, NDEBUG or not: a parser of
// network input that finds its state broken stops the program (below)
// rather than reading on.
#define BOOST_ENABLE_ASSERT_HANDLER

// Beast compiled here rather than header-only, so that this file, its only
// user, supplies the field lookup (below) and takes the rest from Beast's
// own sources.
#define BOOST_BEAST_SEPARATE_COMPILATION

#include <boost/beast/core/detail/string.hpp>
#include <boost/beast/core/impl/error.ipp>
#include <boost/beast/core/impl/string.ipp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/detail/basic_parser.ipp>
#include <boost/beast/http/detail/rfc7230.ipp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/impl/basic_parser.ipp>
#include <boost/beast/http/impl/error.ipp>
#include <boost/beast/http/impl/rfc7230.ipp>

#include <stdlib.h>

#include <limits>
#include <optional>
#include <string>

#include "ascii.h"

// The parser's only use of field numbers is to act on these; every field
// reaches the header table by its name. Beast's own lookup would build its
// table of some 350 names at the first response, an eighth of a start's
// instructions.
boost::beast::http::field boost::beast::http::string_to_field(string_view name)
{
	static constexpr struct {
		string_view name;
		field number;
	} acted_on[] = {
	    {"Connection", field::connection},
	    {"Content-Length", field::content_length},
	    {"Proxy-Connection", field::proxy_connection},
	    {"Transfer-Encoding", field::transfer_encoding},
	    {"Upgrade", field::upgrade},
	};
	// Most fields differ from all five in length alone.
	for (const auto &f : acted_on)
		if (name.size() == f.name.size() && beast::iequals(name, f.name))
			return f.number;
	return field::unknown;
}

// Without a message: the abort's core names the place, and the texts would
// only weigh on the binary.
void boost::assertion_failed(char const *, char const *, char const *, long)
{
	abort();
}
void boost::assertion_failed_msg(char const *, char const *, char const *, char const *, long)
{
	abort();
}

namespace uclient_detail
{

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

static constexpr std::uint32_t header_limit = 64 * 1024;

// One message. Fields go to the header table as they come; body bytes are
// held where they lie in the input.
class message_parser : public http::basic_parser<false>
{
      public:
	message_parser(body_buffer *body, blob_buf *meta) : body_(body), meta_(meta)
	{
		header_limit(uclient_detail::header_limit);
		// No limit: the body streams through a fixed buffer. (Beast 1.74
		// compares a length against boost::none as "over the limit".)
		body_limit(std::numeric_limits<std::uint64_t>::max());
		eager(false);
		// The table's buffer was allocated with the client, and emptying
		// a buffer that exists cannot fail.
		if (meta_)
			blob_buf_init(meta_, 0);
	}

	int status = 0;
	bool table_failed = false;

      private:
	void on_request_impl(http::verb, string_view, string_view, int, error_code &) override {}
	void on_response_impl(int code, string_view, int, error_code &) override { status = code; }
	void on_field_impl(http::field, string_view name, string_view value, error_code &) override
	{
		// Trailer fields of a chunked body arrive here too; the table
		// describes the header block only.
		if (is_header_done() || !meta_)
			return;
		// The name is lowered in a copy that keeps its buffer from field to
		// field (a name is a token, so ASCII alone is lowered); the value
		// goes into the table as it lies in the input. The parser refuses a
		// NUL in either.
		key_.clear();
		key_.append(name.data(), name.size());
		for (char &c : key_)
			c = to_lower(c);
		if (!blobmsg_put_string(meta_, key_.data(), key_.size(), value.data(),
		                        value.size()))
			table_failed = true;
	}
	void on_header_impl(error_code &ec) override
	{
		if (table_failed)
			ec = http::error::header_limit;
	}
	void on_body_init_impl(boost::optional<std::uint64_t> const &, error_code &) override {}
	std::size_t on_body_impl(string_view data, error_code &) override { return store(data); }
	void on_chunk_header_impl(std::uint64_t, string_view, error_code &) override {}
	std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code &) override
	{
		return store(data);
	}
	void on_finish_impl(error_code &) override {}

	// Holds one span at a time; Beast offers the rest again later.
	size_t store(string_view data)
	{
		if (body_->len)
			return 0;
		body_->data = data.data();
		body_->len = data.size();
		return data.size();
	}

	body_buffer *body_;
	blob_buf *meta_;
	std::string key_;
};

class response_parser
{
      public:
	response_parser(body_buffer *body, blob_buf *meta, bool head)
	    : body_(body), meta_(meta), head_(head)
	{
		next_message();
	}

	// A new response with a body, in this record's own room.
	void restart()
	{
		head_bytes = 0;
		head_ = false;
		next_message();
	}

	// Each message in place of the one before, in this record's own room.
	void next_message()
	{
		msg.emplace(body_, meta_);
		msg->skip(head_);
		chunk_stalled = false;
	}

	std::optional<message_parser> msg;
	body_buffer *body_;
	size_t head_bytes = 0; // of every header block so far, interim ones included
	// The chunked body took nothing of the bytes it was last given, and they
	// may begin with the last chunk's line (see parser_feed).
	bool chunk_stalled = false;

      private:
	blob_buf *meta_;
	bool head_;
};

void parser_deleter::operator()(response_parser *p) const
{
	delete p;
}

parser_ptr parser_new(body_buffer *body, blob_buf *meta, bool head)
{
	return parser_ptr(new response_parser(body, meta, head));
}

void parser_restart(response_parser *p)
{
	p->restart();
}

static bool body_held(const response_parser *p)
{
	return p->body_->len > 0;
}

// Beast 1.74 asserts that its final-chunk step, once it has seen the last
// chunk's line without the end of the trailer, is next given at least 5
// bytes, which a peer sending the rest in smaller pieces would not do. So
// a chunked body that stalls where that step may be is given nothing until
// that many wait. From any chunk header on, a message holds at least
// "0\r\n\r\n": nothing is held back that could end it.
static constexpr size_t after_last_chunk_line = 5;

// The bytes a chunked body took nothing of may begin with its last chunk's
// line: after the CRLF that ends the chunk before (if any), a size that
// starts with a zero.
static bool at_last_chunk(const char *p, size_t n)
{
	size_t start = n >= 2 && p[0] == '\r' ? 2 : 0;
	return start < n && p[start] == '0';
}

parse_result parser_feed(response_parser *p, const char *data, size_t len, size_t *used)
{
	*used = 0;
	for (;;) {
		message_parser &m = *p->msg;
		if (m.is_done())
			return parse_result::done;
		if (*used == len || body_held(p))
			return parse_result::more;
		if (p->chunk_stalled && len - *used < after_last_chunk_line)
			return parse_result::more;
		bool had_header = m.is_header_done();
		error_code ec;
		size_t n = m.put(boost::asio::const_buffer(data + *used, len - *used), ec);
		p->chunk_stalled = n == 0 && had_header && ec == http::error::need_more &&
		                   m.chunked() && at_last_chunk(data + *used, len - *used);
		*used += n;
		if (!had_header)
			p->head_bytes += n;
		if (ec && ec != http::error::need_more)
			return parse_result::bad;
		if (!had_header && m.is_header_done()) {
			if (m.status / 100 != 1)
				return parse_result::header_done;
			// A 1xx: parsing goes on with a fresh message on what follows.
			// Interim answers share the cap, so that endless ones end.
			if (p->head_bytes > header_limit)
				return parse_result::bad;
			p->next_message();
			continue;
		}
		if (m.is_done())
			return parse_result::done;
		// No progress: the input is used up, or body bytes are held.
		if (ec || n == 0)
			return parse_result::more;
	}
}

bool parser_finish_at_eof(response_parser *p)
{
	message_parser &m = *p->msg;
	if (m.is_done())
		return true;
	if (!m.is_header_done())
		return false;
	error_code ec;
	m.put_eof(ec);
	return !ec && m.is_done();
}

bool parser_keep_alive(const response_parser *p)
{
	return p->msg->keep_alive();
}

uint64_t parser_length_left(const response_parser *p)
{
	auto left = p->msg->content_length_remaining();
	return left ? *left : UINT64_MAX;
}

bool parser_done(const response_parser *p)
{
	return p->msg->is_done();
}
int parser_status(const response_parser *p)
{
	return p->msg->status;
}

} // namespace uclient_detail
