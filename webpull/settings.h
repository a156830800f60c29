// Settings of one run, taken from the command line.
#pragma once

#include <stdio.h>

#include <libustream-ssl/ustream-ssl.h>

struct fetch_settings {
	bool use_proxy = true;         // take a proxy from the environment
	bool check_certificate = true; // a bad server certificate ends the request
	const char *user_agent = "webpull";
	bool quiet = false;              // no status lines, no meter
	bool spider = false;             // count the body, store nothing
	int timeout_seconds = 0;         // 0 keeps the client's own timeout
	const char *post_data = nullptr; // none: GET
	bool resume = false;
	const char *output_path = nullptr; // "-": standard output; none: named from the URL
	int address_family = -1;           // AF_INET, AF_INET6 or -1
	bool ca_file_given = false;
	bool use_system_cas = false;
	char *auth_user = nullptr; // private copies; the argv texts are masked
	char *auth_password = nullptr;
	const char *credentials = nullptr; // "user:password", the user alone, or none
};

extern struct fetch_settings fetch_settings;

// Where parsing of the command line ended.
enum class parse_end {
	urls,             // after the last option: the URLs follow
	usage_error,      // getopt_long has printed its diagnostic
	directory_failed, // -P could not enter its directory (reported unless quiet)
	help,             // --help was met: nothing after it was applied
	version,          // --version or -V was met: likewise
};

struct parse_result {
	parse_end end;
	int first_url; // with parse_end::urls, the index of the first URL in argv
};

// Applies the options of argv in command-line order (-P changes directory and
// --ca-certificate adds a CA file to ctx at once; --user and --password values
// are copied and overwritten with '*' in argv) and derives use_system_cas
// after the last. Parsing stops at the first option that ends it (a -P that
// fails, --help, --version), with the effects of the options before it.
struct parse_result parse_command_line(int argc, char **argv, const struct ustream_ssl_ops *ops,
                                       struct ustream_ssl_ctx *ctx);

// Writes the usage text, with name as the invocation name, to to.
void print_usage(FILE *to, const char *name);
