// libFuzzer target for what the client parses from the network and from
// the caller: responses, URLs, Location references and file names.
// Oracle: nothing crashes or trips a sanitizer, no parsed URL holds a byte
// that could split a request, no file name is a path.
//
// `make check` runs it for a bounded time in build/fuzz (see tests/fuzz/run);
// by hand, for longer:
//   build/fuzz/tests/bin/uclient_fuzz -max_total_time=300 \
//         -dict=tests/uclient/fuzz/http.dict corpus/ tests/uclient/fuzz/seeds
//
// The first input byte picks the parser and, for responses, the piece size.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "response.h"
#include "url.h"

using namespace uclient_detail;

namespace
{

void feed_response(const std::string &wire, bool head, size_t step)
{
	body_buffer body;
	blob_buf meta = {};
	parser_ptr p = parser_new(&body, &meta, head);
	std::string pending;
	bool ended = false;
	for (size_t at = 0; !ended && at < wire.size();) {
		size_t n = std::min(step, wire.size() - at);
		pending.append(wire, at, n);
		at += n;
		for (;;) {
			size_t used = 0;
			parse_result r =
			    parser_feed(p.get(), pending.data(), pending.size(), &used);
			char buf[64];
			while (body_take(&body, buf, sizeof(buf)) > 0) {
			}
			pending.erase(0, used);
			ended = r == parse_result::bad || r == parse_result::done;
			if (ended || (r == parse_result::more && used == 0))
				break;
		}
	}
	if (!ended)
		parser_finish_at_eof(p.get());
	blob_buf_free(&meta);
}

bool splits_requests(const std::string &text)
{
	for (unsigned char c : text)
		if (c <= 0x20 || c == 0x7f)
			return true;
	return false;
}

void check_url(const url_parts &u)
{
	if (splits_requests(u.host) || splits_requests(u.location) || splits_requests(u.port))
		abort();
}

void parse_urls(const std::string &input)
{
	size_t split = input.find('\n');
	std::string text = input.substr(0, split);
	url_parts base, next;
	if (parse_url(text, &base) == 0) {
		check_url(base);
		std::string ref = split == std::string::npos ? "" : input.substr(split + 1);
		if (resolve_url(base, ref, &next) == 0)
			check_url(next);
	}
	std::string name = url_filename(input);
	if (name == "." || name == ".." || name.find('/') != std::string::npos)
		abort();
	for (unsigned char c : name)
		if (c < 0x20 || c == 0x7f)
			abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
	if (data[0] & 1)
		feed_response(input, data[0] & 2, 1 + (data[0] >> 2));
	else
		parse_urls(input);
	return 0;
}
