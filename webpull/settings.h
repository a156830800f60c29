// Settings of one run, taken from the command line.
#pragma once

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

// Applies the options of argv in command-line order (-P changes directory and
// --ca-certificate adds a CA file to ctx at once; --user and --password values
// are copied and overwritten with '*' in argv). Returns the index of the first
// URL, or -1 on a usage error after getopt_long has printed its diagnostic.
// Does not return when -P fails: the process exits with status 1.
int parse_command_line(int argc, char **argv, const struct ustream_ssl_ops *ops,
                       struct ustream_ssl_ctx *ctx);

// Writes the usage text, with name as the invocation name, to stderr.
void print_usage(const char *name);
