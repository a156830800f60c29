/*
 * Checks both ends of an HTTP exchange without a network: the text written for a request, and what
 * the parser makes of a response. The request tests compare whole heads byte for byte, so field
 * order and line ends count as well. Most response tests go through run_parser with several piece
 * sizes, because the result must not depend on how the bytes were split. One drives the parser by
 * hand to see when it stops for body bytes that have not been taken.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "parse_pieces.h"
#include "request.h"
#include "response.h"

using namespace uclient_detail;

namespace
{

// A helper that returns a value cannot use ASSERT, so a URL that fails to parse is reported and
// the test goes on.
url_parts url(const char *text)
{
	url_parts parts;
	EXPECT_EQ(parse_url(text, &parts), 0) << text;
	return parts;
}

// The client appends each text to what its buffer already holds.
std::string appended_head(const request_head_parts &parts)
{
	std::string out = "kept";
	append_request_head(parts, &out);
	EXPECT_EQ(out.compare(0, 4, "kept"), 0);
	return out.substr(4);
}

TEST(UclientRequest, Base64MatchesKnownAnswers)
{
	// The inputs grow by a byte at a time to cover each padding: one byte left over gives "==",
	// two give "=", none gives no padding. The last row has the top bit set in both bytes, which
	// goes wrong if they are widened as signed char: ff fe splits into 63, 63 and 56, so "//4=".
	const struct {
		const char *in, *out;
	} cases[] = {{"", ""},
	             {"f", "Zg=="},
	             {"fo", "Zm8="},
	             {"foo", "Zm9v"},
	             {"foob", "Zm9vYg=="},
	             {"fooba", "Zm9vYmE="},
	             {"foobar", "Zm9vYmFy"},
	             {"user:pass", "dXNlcjpwYXNz"},
	             {"\xff\xfe", "//4="}};
	for (const auto &c : cases) {
		// Starts with a character that is also the padding, so output that is overwritten or
		// measured from the start of the string would show.
		std::string out = "=";
		append_base64(c.in, &out);
		EXPECT_EQ(out, std::string("=") + c.out) << c.in;
	}
}

TEST(UclientRequest, WritesOriginFormWithFieldsInOrder)
{
	std::string method = "POST";
	url_parts target = url("http://h:8080/p?q=1");
	std::string creds = "user:pass";
	// The caller's Content-Length of 999 must not reach the wire; the head carries the real
	// length, 3, once and after the caller's other fields.
	header_list headers = {{"User-Agent", "t/1"},
	                       {"Content-Length", "999"},
	                       {"Content-Type", "application/x-www-form-urlencoded"}};
	// The values are positional. Here the first flag, false, asks for the path alone in the
	// request line, 3 is the body length, and the last flag, false, asks for "Connection: close".
	request_head_parts parts = {&method,  &target, false, &creds, nullptr,
	                            &headers, 3,       true,  false};
	EXPECT_EQ(appended_head(parts), "POST /p?q=1 HTTP/1.1\r\n"
	                                "Host: h:8080\r\n"
	                                "Authorization: Basic dXNlcjpwYXNz\r\n"
	                                "User-Agent: t/1\r\n"
	                                "Content-Type: application/x-www-form-urlencoded\r\n"
	                                "Content-Length: 3\r\n"
	                                "Connection: close\r\n"
	                                "\r\n");
}

TEST(UclientRequest, WritesAbsoluteFormForAProxy)
{
	std::string method = "GET";
	// An IPv6 host keeps its brackets in the request line and in Host. The default port is left
	// out of both.
	url_parts target = url("http://[::1]/x");
	std::string proxy_creds = "p:q";
	header_list headers;
	request_head_parts parts = {&method,  &target, true,  nullptr, &proxy_creds,
	                            &headers, 0,       false, false};
	EXPECT_EQ(appended_head(parts), "GET http://[::1]/x HTTP/1.1\r\n"
	                                "Host: [::1]\r\n"
	                                "Proxy-Authorization: Basic cDpx\r\n"
	                                "Connection: close\r\n"
	                                "\r\n");
}

TEST(UclientRequest, AUserNameAloneGoesWithAnEmptyPassword)
{
	std::string method = "GET";
	url_parts target = url("http://h/");
	header_list headers;
	struct {
		const char *creds, *basic;
	} cases[] = {{"alice", "YWxpY2U6"}, {"alice:", "YWxpY2U6"}, {":pw", "OnB3"}, {"", "Og=="}};
	for (const auto &c : cases) {
		std::string creds = c.creds;
		request_head_parts parts = {&method,  &target, true,  &creds, &creds,
		                            &headers, 0,       false, true};
		EXPECT_EQ(appended_head(parts),
		          std::string("GET http://h/ HTTP/1.1\r\nHost: h\r\n") +
		              "Authorization: Basic " + c.basic + "\r\n" +
		              "Proxy-Authorization: Basic " + c.basic + "\r\n\r\n")
		    << c.creds;
	}
	std::string user = "pu";
	EXPECT_EQ(
	    connect_head(url("https://h/x"), &user),
	    "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nProxy-Authorization: Basic cHU6\r\n\r\n");
}

TEST(UclientRequest, LeavesConnectionOpenOnlyWhenAsked)
{
	std::string method = "GET";
	url_parts target = url("http://h/k");
	header_list headers;
	for (bool keep : {false, true}) {
		request_head_parts parts = {&method,  &target, false, nullptr, nullptr,
		                            &headers, 0,       false, keep};
		EXPECT_EQ(appended_head(parts), std::string("GET /k HTTP/1.1\r\nHost: h\r\n") +
		                                    (keep ? "" : "Connection: close\r\n") + "\r\n");
	}
}

TEST(UclientRequest, WritesConnectWithAuthority)
{
	std::string creds = "a:b";
	// CONNECT always names the port, so a URL without one gets 443 here, unlike the Host of an
	// ordinary request.
	EXPECT_EQ(connect_head(url("https://h/x"), nullptr),
	          "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n");
	EXPECT_EQ(connect_head(url("https://[::1]:8443/"), &creds),
	          "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
	          "Proxy-Authorization: Basic YTpi\r\n\r\n");
}

TEST(UclientRequest, KnowsTokens)
{
	EXPECT_TRUE(is_token("X-Custom_1.2~!"));
	// Separators, a space, a CR and the empty string are refused. "\x80" is negative where char is
	// signed, so it also covers a table lookup by character.
	for (const char *bad : {"", "A B", "A:B", "A\r", "(x)", "a/b", "\x80"})
		EXPECT_FALSE(is_token(bad)) << bad;
}

// One response and its expected outcome. A row with done, complete_at_eof and bad all false is a
// response cut short: closing the connection does not complete it.
struct response_case {
	const char *name;
	std::string wire;
	bool head;
	int status;
	const char *body;
	bool done;            // framing completed without EOF
	bool complete_at_eof; // framing completes when the peer closes
	bool bad;
};

std::string big_header(size_t size)
{
	// The rest of the block adds 28 bytes, so sizes 70000 and 60000 give 70028 and 60028, one on
	// each side of the parser's cap.
	return "HTTP/1.1 200 OK\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n";
}

std::string interim(int count)
{
	// Each interim answer is 25 bytes: 3000 of them make 75000 and pass the cap, 2000 make 50000
	// and stay below it.
	std::string out;
	for (int i = 0; i < count; i++)
		out += "HTTP/1.1 100 Continue\r\n\r\n";
	return out;
}

TEST(UclientResponse, ParsesFramingsAndRefusesFaults)
{
	const response_case cases[] = {
	    {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200,
	     "hello", true, false, false},
	    {"chunked",
	     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
	     "2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
	     false, 200, "abcde", true, false, false},
	    {"empty chunked with trailer",
	     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: v\r\n\r\n", false, 200,
	     "", true, false, false},
	    {"eof-delimited", "HTTP/1.0 200 OK\r\n\r\nuntil close", false, 200, "until close",
	     false, true, false},
	    {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 200, "abc",
	     false, false, false},
	    {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
	     false, 200, "ab", false, false, false},
	    {"1xx skipped",
	     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
	     "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
	     false, 201, "ok", true, false, false},
	    {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true, false,
	     false},
	    {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false,
	     304, "", true, false, false},
	    {"CONNECT's answer has no body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true,
	     200, "", true, false, false},
	    {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", true,
	     false, false},
	    {"conflicting lengths",
	     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n"
	     "\r\nhello!",
	     false, 0, "", false, false, true},
	    {"length and chunked together",
	     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
	     "3\r\nabc\r\n0\r\n\r\n",
	     false, 0, "", false, false, true},
	    {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", false, 0, "",
	     false, false, true},
	    {"garbage status line", "HTTP/1.1 2OO OK\r\n\r\n", false, 0, "", false, false, true},
	    {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, "", false, false, true},
	    {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
	     200, "", false, false, true},
	    {"header block too large", big_header(70000), false, 0, "", false, false, true},
	    {"header block just fits", big_header(60000), false, 200, "", false, true, false},
	    // Interim answers count against the same cap, or a peer could send
	    // them for ever.
	    {"endless interim answers",
	     interim(3000) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 0, "", false,
	     false, true},
	    {"interim answers within the cap",
	     interim(2000) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
	     true, false, false},
	};
	for (const response_case &c : cases) {
		// A step of 1 splits every token, 7 puts the cuts at uneven places, and 100000 is longer
		// than any wire in the table, so everything arrives at once.
		for (size_t step : {size_t(1), size_t(7), size_t(100000)}) {
			SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
			parsed r = run_parser(c.wire, step, c.head);
			EXPECT_EQ(r.bad, c.bad);
			// Once a response is refused, nothing else about it is compared; the status and body
			// in such rows are only fillers.
			if (c.bad)
				continue;
			EXPECT_TRUE(r.header);
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.body, c.body);
			EXPECT_EQ(r.done, c.done);
			EXPECT_EQ(r.complete_at_eof, c.complete_at_eof);
		}
	}
}

// The last chunk's line and the trailer arriving a few bytes at a time, at
// every split: Beast's final-chunk step, whose checks are on, must not see
// them too short.
TEST(UclientResponse, LastChunkInSmallPiecesEndsTheBody)
{
	// A bare last chunk, one with a trailer, one with a size of several zeros and an extension,
	// and one that follows a data chunk.
	const char *const bodies[] = {"0\r\n\r\n", "0\r\nX-T: v\r\n\r\n", "000;x=y\r\n\r\n",
	                              "2\r\nab\r\n0\r\n\r\n"};
	for (const char *body : bodies) {
		std::string wire =
		    std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + body;
		// The head is 47 bytes, so the step decides how much of the body comes with its end: at
		// step 8 the sixth piece ends at byte 48 and brings only the first character of the chunk
		// line.
		for (size_t step = 1; step <= 8; step++) {
			SCOPED_TRACE(std::string(body) + " step " + std::to_string(step));
			parsed r = run_parser(wire, step);
			EXPECT_FALSE(r.bad);
			EXPECT_TRUE(r.done);
			EXPECT_EQ(r.body, std::string(body).starts_with("2") ? "ab" : "");
		}
	}
}

TEST(UclientResponse, FillsTheTableWithLowerCaseNames)
{
	// Names are lowered but values keep their case, and a repeated field stays as separate entries
	// in the order received.
	parsed r = run_parser("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Mixed-Case: A b\r\n"
	                      "Set-Cookie: 1\r\nSet-Cookie: 2\r\n\r\nok",
	                      5);
	EXPECT_EQ(r.fields, "content-length=2;x-mixed-case=A b;set-cookie=1;set-cookie=2;");
	parsed skipped = run_parser("HTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 200 OK\r\n"
	                            "Content-Length: 0\r\n\r\n",
	                            3);
	// The Link field of the interim answer must not be left in the table of the final one.
	EXPECT_EQ(skipped.fields, "content-length=0;");
}

TEST(UclientResponse, StopsWhileBodyBytesAreHeld)
{
	std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
	                   "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
	body_buffer body;
	blob_buf meta = {};
	parser_ptr p = parser_new(&body, &meta, false);
	size_t at = 0, used = 0;
	// The header is reported on its own even though the whole response is in the input; used tells
	// where the next call must start.
	ASSERT_EQ(parser_feed(p.get(), wire.data(), wire.size(), &used), parse_result::header_done);
	at += used;
	// The first chunk is held in place; nothing more is parsed until it is taken.
	ASSERT_EQ(parser_feed(p.get(), wire.data() + at, wire.size() - at, &used),
	          parse_result::more);
	at += used;
	ASSERT_EQ(std::string(body.data, body.len), "abc");
	// The same address shows that the buffer points into the input rather than at a copy, so the
	// input must stay put until the body is taken.
	EXPECT_EQ(body.data, wire.data() + wire.find("abc"));
	ASSERT_EQ(parser_feed(p.get(), wire.data() + at, wire.size() - at, &used),
	          parse_result::more);
	// Using no bytes is how the parser says that the held chunk has to be taken first.
	EXPECT_EQ(used, 0u);
	char buf[2];
	ASSERT_EQ(body_take(&body, buf, 2), 2u);
	// Two bytes went in the first call, so this one brings only "c" and leaves the buffer empty,
	// which lets parsing go on.
	ASSERT_EQ(body_take(&body, buf, 2), 1u);
	EXPECT_EQ(buf[0], 'c');
	ASSERT_EQ(parser_feed(p.get(), wire.data() + at, wire.size() - at, &used),
	          parse_result::more);
	at += used;
	EXPECT_EQ(std::string(body.data, body.len), "defg");
	// Emptying the buffer directly counts as taking the chunk; the next call can then read the
	// last chunk and finish.
	body.len = 0;
	EXPECT_EQ(parser_feed(p.get(), wire.data() + at, wire.size() - at, &used),
	          parse_result::done);
	blob_buf_free(&meta);
}

} // namespace

namespace
{

TEST(UclientResponse, ResponseCutAnywhereIsNeverComplete)
{
	// The same ten body bytes by length, in chunks of 4 and 6, and after an interim answer.
	const std::string wires[] = {
	    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
	    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6;x=y\r\n456789\r\n"
	    "0\r\nT: v\r\n\r\n",
	    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
	};
	for (const std::string &wire : wires) {
		// A cut of 0 feeds nothing at all, and the last one is the whole response. In between lie
		// the hard cases: an interim answer with no final one, and all ten bytes of a chunked body
		// without its last chunk.
		for (size_t cut = 0; cut <= wire.size(); cut++) {
			SCOPED_TRACE(wire.substr(0, cut));
			parsed r = run_parser(wire.substr(0, cut), 3);
			bool whole = cut == wire.size();
			// A cut response is incomplete, not malformed, so bad stays false at every cut.
			EXPECT_FALSE(r.bad);
			EXPECT_EQ(r.done || r.complete_at_eof, whole);
			if (whole) {
				EXPECT_EQ(r.body, "0123456789");
			}
		}
	}
}

} // namespace
