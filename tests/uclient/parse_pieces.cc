/*
 * Feeds a response to the parser in pieces of step bytes and gathers the outcome into one result.
 * Bytes the parser leaves unused stay in pending and go in again ahead of the next piece. The body
 * is drained after each feed, since the parser takes nothing more while body bytes are held.
 */
#include "parse_pieces.h"

#include <algorithm>

#include "blob_fields.h"
#include "response.h"

using namespace uclient_detail;

namespace
{

std::string table_text(blob_buf *meta)
{
	std::string out;
	for_each_field(meta->head, [&](const char *name, const char *value) {
		out += std::string(name) + "=" + value + ";";
	});
	return out;
}

} // namespace

parsed run_parser(const std::string &wire, size_t step, bool head)
{
	parsed out;
	body_buffer body;
	blob_buf meta = {};
	parser_ptr p = parser_new(&body, &meta, head);
	std::string pending;
	// A step of 0 would never advance at, so callers pass at least 1.
	for (size_t at = 0; at < wire.size() && !out.done && !out.bad;) {
		size_t n = std::min(step, wire.size() - at);
		pending.append(wire, at, n);
		at += n;
		for (;;) {
			size_t used = 0;
			parse_result r =
			    parser_feed(p.get(), pending.data(), pending.size(), &used);
			char buf[256];
			size_t got;
			while ((got = body_take(&body, buf, sizeof(buf))) > 0)
				out.body.append(buf, got);
			// Held bytes point into pending: erase only once they are taken.
			pending.erase(0, used);
			if (r == parse_result::header_done) {
				out.header = true;
				out.status = parser_status(p.get());
				out.fields = table_text(&meta);
				continue;
			}
			out.done = r == parse_result::done;
			out.bad = r == parse_result::bad;
			// With nothing used, the remainder needs the next piece; feeding it again unchanged
			// would spin.
			if (r != parse_result::more || pending.empty() || used == 0)
				break;
		}
	}
	if (!out.done && !out.bad)
		out.complete_at_eof = parser_finish_at_eof(p.get());
	blob_buf_free(&meta);
	return out;
}
