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
	int long_row;  // getopt_long stores here the table row + 1 of a long option
	parse_end end; // anything but urls ends parsing after the option
};

using option_handler = void (*)(struct parse_context *ctx, char *arg);

// atoi's reading (blanks, a sign, leading digits; 0 without digits), held
// within int where atoi itself would be undefined.
int read_int(const char *text)
{
	long long v = strtoll(text, nullptr, 10);
	return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// Only "on" keeps the proxy; it never undoes an earlier "off".
void set_proxy(struct parse_context *ctx, char *arg)
{
	if (strcmp(arg, "on") != 0)
		ctx->settings->use_proxy = false;
}

// Acts at once, so later relative paths are taken from the new directory;
// a directory that cannot be entered ends parsing there.
void change_directory(struct parse_context *ctx, char *arg)
{
	if (chdir(arg) == 0)
		return;
	if (!ctx->settings->quiet)
		perror("Change output directory");
	ctx->end = parse_end::directory_failed;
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
	// None without memory for the copy; the text is blanked all the same.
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

// What an option does. The kind alone says whether it takes an argument.
enum class option_kind {
	flag,   // no argument: sets a flag field to the effect's value
	choice, // no argument: sets a number field to the effect's value
	number, // sets a number field to the argument as atoi reads it
	text,   // sets a text field to the argument itself, not copied
	action, // a handler acts on the argument
	stop,   // no argument: parsing ends, for the driver to print what it names
};

using fs = struct fetch_settings;

// An option's kind with the field it sets (or its handler, or the end it
// makes); made by the helpers below, one per kind.
struct option_effect {
	option_kind kind;
	bool fs::*flag_field = nullptr;
	int fs::*number_field = nullptr;
	const char *fs::*text_field = nullptr;
	int value = 0; // of a flag or a choice
	option_handler handler = nullptr;
	parse_end end = parse_end::urls;
};

constexpr option_effect flag(bool fs::*field, bool value)
{
	return {.kind = option_kind::flag, .flag_field = field, .value = value};
}

constexpr option_effect choice(int fs::*field, int value)
{
	return {.kind = option_kind::choice, .number_field = field, .value = value};
}

constexpr option_effect number(int fs::*field)
{
	return {.kind = option_kind::number, .number_field = field};
}

constexpr option_effect text(const char *fs::*field)
{
	return {.kind = option_kind::text, .text_field = field};
}

constexpr option_effect action(option_handler handler)
{
	return {.kind = option_kind::action, .handler = handler};
}

constexpr option_effect stop(parse_end end)
{
	return {.kind = option_kind::stop, .end = end};
}

constexpr bool takes_argument(const option_effect &e)
{
	return e.kind == option_kind::number || e.kind == option_kind::text ||
	       e.kind == option_kind::action;
}

struct option_row {
	int letter;            // 0: a long option only
	const char *long_name; // none: a letter only
	option_effect effect;
	usage_section section = usage_hidden;
	const char *help = nullptr; // its usage line, without the newline
};

// The help lines are kept byte for byte, the lower-case "use" and "don't"
// and the "env var" included: scripts on devices match the usage text.
// The rows stand in the order of the usage text, the options it leaves out
// last. getopt_long's diagnostic for an ambiguous prefix names the
// candidates in table order ("--u": '--user' '--user-agent'); this order
// keeps those lists as they were.
constexpr struct option_row option_rows[] = {
    {'4', nullptr, choice(&fs::address_family, AF_INET), usage_general,
     "\t-4\t\t\t\tUse IPv4 only"},
    {'6', nullptr, choice(&fs::address_family, AF_INET6), usage_general,
     "\t-6\t\t\t\tUse IPv6 only"},
    {'q', "quiet", flag(&fs::quiet, true), usage_general, "\t-q\t\t\t\tTurn off status messages"},
    {'O', nullptr, text(&fs::output_path), usage_general,
     "\t-O <file>\t\t\tRedirect output to file (use \"-\" for stdout)"},
    {'P', nullptr, action(change_directory), usage_general,
     "\t-P <dir>\t\t\tSet directory for output files"},
    {0, "user", action(set_user), usage_general,
     "\t--user=<user>\t\t\tHTTP authentication username"},
    {0, "password", action(set_password), usage_general,
     "\t--password=<password>\t\tHTTP authentication password"},
    {'U', "user-agent", text(&fs::user_agent), usage_general,
     "\t--user-agent|-U <str>\t\tSet HTTP user agent"},
    {0, "post-data", text(&fs::post_data), usage_general,
     "\t--post-data=STRING\t\tuse the POST method; send STRING as the data"},
    {'s', "spider", flag(&fs::spider, true), usage_general,
     "\t--spider|-s\t\t\tSpider mode - only check file existence"},
    {'T', "timeout", number(&fs::timeout_seconds), usage_general,
     "\t--timeout=N|-T N\t\tSet connect/request timeout to N seconds"},
    {'Y', "proxy", action(set_proxy), usage_general,
     "\t--proxy=on|off|-Y on|off\tEnable/disable env var configured proxy"},
    {0, "ca-certificate", action(add_ca_certificate), usage_https,
     "\t--ca-certificate=<cert>\t\tLoad CA certificates from file <cert>"},
    {0, "no-check-certificate", flag(&fs::check_certificate, false), usage_https,
     "\t--no-check-certificate\t\tdon't validate the server's certificate"},
    {'c', "continue", flag(&fs::resume, true)},
    {0, "no-proxy", flag(&fs::use_proxy, false)},
    {0, "help", stop(parse_end::help)},
    {'V', "version", stop(parse_end::version)},
};

// What an option does, with its argument arg.
void apply(const option_effect &e, struct parse_context *ctx, char *arg)
{
	struct fetch_settings &s = *ctx->settings;
	switch (e.kind) {
	case option_kind::flag:
		s.*e.flag_field = e.value != 0;
		break;
	case option_kind::choice:
		s.*e.number_field = e.value;
		break;
	case option_kind::number:
		s.*e.number_field = read_int(arg);
		break;
	case option_kind::text:
		s.*e.text_field = arg;
		break;
	case option_kind::action:
		e.handler(ctx, arg);
		break;
	case option_kind::stop:
		ctx->end = e.end;
		break;
	}
}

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
			t->longs[n_long++] = {
			    r.long_name, takes_argument(r.effect) ? required_argument : no_argument,
			    &ctx->long_row, (int)row + 1};
		if (r.letter) {
			t->letters[n_letters++] = (char)r.letter;
			if (takes_argument(r.effect))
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

void print_usage(FILE *to, const char *name)
{
	fprintf(to, "Usage: %s [options] <URL>\n%s", name, usage_body.data());
}

struct parse_result parse_command_line(int argc, char **argv, const struct ustream_ssl_ops *ops,
                                       struct ustream_ssl_ctx *ctx)
{
	struct parse_context context = {&fetch_settings, ops, ctx, 0, parse_end::urls};
	struct getopt_tables tables;
	build_getopt_tables(&tables, &context);
	for (;;) {
		context.long_row = 0;
		int result = getopt_long(argc, argv, tables.letters, tables.longs, nullptr);
		if (result == -1)
			break;
		const struct option_row *row = row_for(result, &context);
		if (!row)
			return {parse_end::usage_error, optind};
		apply(row->effect, &context, optarg);
		if (context.end != parse_end::urls)
			return {context.end, optind};
	}
	fetch_settings.use_system_cas =
	    fetch_settings.check_certificate && !fetch_settings.ca_file_given;
	return {parse_end::urls, optind};
}
