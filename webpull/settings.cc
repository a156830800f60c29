// Command line: the option table, its effects and the usage text.
#include "settings.h"

#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <iterator>

struct fetch_settings fetch_settings;

namespace
{

// What the handlers work on while the command line is read.
struct parse_context {
	struct fetch_settings *settings;
	const struct ustream_ssl_ops *tls_ops; // for --ca-certificate; either may be none
	struct ustream_ssl_ctx *tls_context;
	int long_row; // getopt_long stores here the table row + 1 of a long option
};

using option_handler = void (*)(struct parse_context *ctx, char *arg);

// atoi's reading (blanks, a sign, leading digits; 0 without digits), held
// within int where atoi itself would be undefined.
int read_int(const char *text)
{
	long long v = strtoll(text, nullptr, 10);
	return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

void set_ipv4(struct parse_context *ctx, char *)
{
	ctx->settings->address_family = AF_INET;
}

void set_ipv6(struct parse_context *ctx, char *)
{
	ctx->settings->address_family = AF_INET6;
}

void set_resume(struct parse_context *ctx, char *)
{
	ctx->settings->resume = true;
}

void set_output(struct parse_context *ctx, char *arg)
{
	ctx->settings->output_path = arg;
}

void set_quiet(struct parse_context *ctx, char *)
{
	ctx->settings->quiet = true;
}

void set_spider(struct parse_context *ctx, char *)
{
	ctx->settings->spider = true;
}

void set_timeout(struct parse_context *ctx, char *arg)
{
	ctx->settings->timeout_seconds = read_int(arg);
}

void set_user_agent(struct parse_context *ctx, char *arg)
{
	ctx->settings->user_agent = arg;
}

void set_post_data(struct parse_context *ctx, char *arg)
{
	ctx->settings->post_data = arg;
}

void set_no_proxy(struct parse_context *ctx, char *)
{
	ctx->settings->use_proxy = false;
}

void set_no_check_certificate(struct parse_context *ctx, char *)
{
	ctx->settings->check_certificate = false;
}

// Only "on" keeps the proxy; it never undoes an earlier "off".
void set_proxy(struct parse_context *ctx, char *arg)
{
	if (strcmp(arg, "on") != 0)
		ctx->settings->use_proxy = false;
}

// Acts at once, so later relative paths are taken from the new directory.
void change_directory(struct parse_context *ctx, char *arg)
{
	if (chdir(arg) == 0)
		return;
	if (!ctx->settings->quiet)
		perror("Change output directory");
	exit(1);
}

void add_ca_certificate(struct parse_context *ctx, char *arg)
{
	// The result is ignored on purpose: a file that does not load leaves
	// the context without it, and the server it would vouch for then fails
	// validation with the client's own certificate error.
	if (ctx->tls_ops && ctx->tls_context)
		ctx->tls_ops->context_add_ca_crt_file(ctx->tls_context, arg);
	ctx->settings->ca_file_given = true;
}

// Keeps a private copy and blanks the argument in place, so the secret no
// longer shows in the process's argument list.
void take_secret(char **field, char *arg)
{
	size_t len = strlen(arg);
	if (len == 0)
		return;
	free(*field);
	*field = strdup(arg);
	memset(arg, '*', len);
}

void set_user(struct parse_context *ctx, char *arg)
{
	take_secret(&ctx->settings->auth_user, arg);
}

void set_password(struct parse_context *ctx, char *arg)
{
	take_secret(&ctx->settings->auth_password, arg);
}

enum usage_section { usage_hidden, usage_general, usage_https };

struct option_row {
	int letter;            // 0: a long option only
	const char *long_name; // none: a letter only
	int argument;          // no_argument or required_argument
	option_handler apply;
	usage_section section;
	const char *help; // its usage line, without the newline
};

// The help lines are kept byte for byte, the lower-case "use" and "don't"
// and the "env var" included: scripts on devices match the usage text.
// The rows stand in the order of the usage text. getopt_long's diagnostic
// for an ambiguous prefix names the candidates in table order ("--u":
// '--user' '--user-agent'); this order keeps those lists as they were.
constexpr struct option_row option_rows[] = {
    {'4', nullptr, no_argument, set_ipv4, usage_general, "\t-4\t\t\t\tUse IPv4 only"},
    {'6', nullptr, no_argument, set_ipv6, usage_general, "\t-6\t\t\t\tUse IPv6 only"},
    {'q', "quiet", no_argument, set_quiet, usage_general, "\t-q\t\t\t\tTurn off status messages"},
    {'O', nullptr, required_argument, set_output, usage_general,
     "\t-O <file>\t\t\tRedirect output to file (use \"-\" for stdout)"},
    {'P', nullptr, required_argument, change_directory, usage_general,
     "\t-P <dir>\t\t\tSet directory for output files"},
    {0, "user", required_argument, set_user, usage_general,
     "\t--user=<user>\t\t\tHTTP authentication username"},
    {0, "password", required_argument, set_password, usage_general,
     "\t--password=<password>\t\tHTTP authentication password"},
    {'U', "user-agent", required_argument, set_user_agent, usage_general,
     "\t--user-agent|-U <str>\t\tSet HTTP user agent"},
    {0, "post-data", required_argument, set_post_data, usage_general,
     "\t--post-data=STRING\t\tuse the POST method; send STRING as the data"},
    {'s', "spider", no_argument, set_spider, usage_general,
     "\t--spider|-s\t\t\tSpider mode - only check file existence"},
    {'T', "timeout", required_argument, set_timeout, usage_general,
     "\t--timeout=N|-T N\t\tSet connect/request timeout to N seconds"},
    {'Y', "proxy", required_argument, set_proxy, usage_general,
     "\t--proxy=on|off|-Y on|off\tEnable/disable env var configured proxy"},
    {0, "ca-certificate", required_argument, add_ca_certificate, usage_https,
     "\t--ca-certificate=<cert>\t\tLoad CA certificates from file <cert>"},
    {0, "no-check-certificate", no_argument, set_no_check_certificate, usage_https,
     "\t--no-check-certificate\t\tdon't validate the server's certificate"},
    {'c', "continue", no_argument, set_resume, usage_hidden, nullptr},
    {0, "no-proxy", no_argument, set_no_proxy, usage_hidden, nullptr},
};

constexpr size_t row_count = std::size(option_rows);

// The getopt structures, built from the table for one parse: every long
// option returns 0 and stores its row, distinct for each, so that a prefix
// of two names ("--no", "--us") is refused as ambiguous (getopt_long takes
// the first of several matches whose entries look alike).
struct getopt_tables {
	struct option longs[row_count + 1];
	char letters[2 * row_count + 1];
};

void build_getopt_tables(struct getopt_tables *t, struct parse_context *ctx)
{
	size_t n_long = 0;
	size_t n_letters = 0;
	for (size_t row = 0; row < row_count; row++) {
		const struct option_row &r = option_rows[row];
		if (r.long_name)
			t->longs[n_long++] = {r.long_name, r.argument, &ctx->long_row,
			                      (int)row + 1};
		if (r.letter) {
			t->letters[n_letters++] = (char)r.letter;
			if (r.argument == required_argument)
				t->letters[n_letters++] = ':';
		}
	}
	t->longs[n_long] = {nullptr, 0, nullptr, 0};
	t->letters[n_letters] = '\0';
}

// The row of what getopt_long returned, or none for its "?" of an unknown
// option or a missing argument.
const struct option_row *row_for(int result, const struct parse_context *ctx)
{
	if (result == 0)
		return ctx->long_row >= 1 && (size_t)ctx->long_row <= row_count
		           ? &option_rows[ctx->long_row - 1]
		           : nullptr;
	for (const struct option_row &r : option_rows)
		if (r.letter != 0 && r.letter == result)
			return &r;
	return nullptr;
}

constexpr size_t text_length(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

constexpr char usage_https_heading[] = "\nHTTPS options:\n";

// The usage text after its first line, with the help lines section by
// section, each followed by a newline, and an empty line at the end.
constexpr size_t usage_body_length()
{
	size_t n = text_length("Options:\n") + text_length(usage_https_heading) + 1;
	for (const struct option_row &r : option_rows)
		if (r.help)
			n += text_length(r.help) + 1;
	return n;
}

constexpr auto usage_body = [] {
	std::array<char, usage_body_length() + 1> text{};
	size_t at = 0;
	auto put = [&](const char *s) {
		while (*s)
			text[at++] = *s++;
	};
	put("Options:\n");
	for (usage_section section : {usage_general, usage_https}) {
		if (section == usage_https)
			put(usage_https_heading);
		for (const struct option_row &r : option_rows) {
			if (r.section != section)
				continue;
			put(r.help);
			put("\n");
		}
	}
	put("\n");
	return text;
}();

} // namespace

void print_usage(const char *name)
{
	fprintf(stderr, "Usage: %s [options] <URL>\n%s", name, usage_body.data());
}

int parse_command_line(int argc, char **argv, const struct ustream_ssl_ops *ops,
                       struct ustream_ssl_ctx *ctx)
{
	struct parse_context context = {&fetch_settings, ops, ctx, 0};
	struct getopt_tables tables;
	build_getopt_tables(&tables, &context);
	for (;;) {
		context.long_row = 0;
		int result = getopt_long(argc, argv, tables.letters, tables.longs, nullptr);
		if (result == -1)
			break;
		const struct option_row *row = row_for(result, &context);
		if (!row)
			return -1;
		row->apply(&context, optarg);
	}
	fetch_settings.use_system_cas =
	    fetch_settings.check_certificate && !fetch_settings.ca_file_given;
	return optind;
}
