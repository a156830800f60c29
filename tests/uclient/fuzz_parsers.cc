// libFuzzer target for what the client parses from the network and from
// the caller: responses, URLs, Location references and file names.
// Oracle: nothing crashes or trips a sanitizer, no parsed URL holds a byte
// that could split a request, a location is a URI's path and query, URLs
// are read as uriparser reads them, no file name is a path.
//
// `make check` runs it for a bounded time in build/fuzz (see tests/fuzz/run);
// by hand, for longer:
//   build/fuzz/tests/bin/uclient-fuzz -max_total_time=300 \
//         -dict=tests/uclient/fuzz/http.dict corpus/ tests/uclient/fuzz/seeds
//
// The first input byte picks the parser and, for responses, the piece size.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parse_pieces.h"
#include "url.h"
#include "url_reference.h"

using namespace uclient_detail;

namespace
{

bool splits_requests(const std::string &text)
{
	for (unsigned char c : text)
		if (c <= 0x20 || c == 0x7f)
			return true;
	return false;
}

// A location is a URI's path and query, whatever text it came from.
bool is_uri_location(const std::string &s)
{
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = s[i];
		if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/?", c))
			continue;
		if (c != '%' || i + 2 >= s.size() || !std::isxdigit((unsigned char)s[i + 1]) ||
		    !std::isxdigit((unsigned char)s[i + 2]))
			return false;
		i += 2;
	}
	return true;
}

void check_url(const url_parts &u)
{
	if (splits_requests(u.host) || splits_requests(u.location) || splits_requests(u.port) ||
	    !is_uri_location(u.location))
		abort();
}

void parse_urls(const std::string &input)
{
	size_t split = input.find('\n');
	std::string text = input.substr(0, split);
	url_parts base, next;
	if (!url_reference::parse_agrees(text))
		abort();
	if (parse_url(text, &base) == 0) {
		check_url(base);
		std::string ref = split == std::string::npos ? "" : input.substr(split + 1);
		if (!url_reference::resolve_agrees(base, ref))
			abort();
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
		run_parser(input, 1 + (data[0] >> 2), data[0] & 2);
	else
		parse_urls(input);
	return 0;
}
