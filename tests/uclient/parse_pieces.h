// A response run through the client's parser the way the client feeds it:
// split into pieces of step bytes, the body drained after every piece. For
// the unit tests and the fuzz target.
#pragma once

#include <cstddef>
#include <string>

struct parsed {
	int status = 0;
	bool header = false;
	bool done = false;
	bool bad = false;
	bool complete_at_eof = false;
	std::string body;
	std::string fields; // "name=value;" in table order
};

parsed run_parser(const std::string &wire, size_t step, bool head = false);
