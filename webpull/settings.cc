// Command line: the option tables, their effects and the usage text.
#include "settings.h"

#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

struct fetch_settings fetch_settings;

namespace
{

// The TLS provider handed to the parser, for --ca-certificate.
const struct ustream_ssl_ops *parse_tls_ops;
struct ustream_ssl_ctx *parse_tls_context;

using option_handler = void (*)(char *arg);

// atoi's reading (blanks, a sign, leading digits; 0 without digits), held
// within int where atoi itself would be undefined.
int read_int(const char *text)
{
	long long v = strtoll(text, nullptr, 10);
	return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

void set_ipv4(char *)
{
	fetch_settings.address_family = AF_INET;
}

void set_ipv6(char *)
{
	fetch_settings.address_family = AF_INET6;
}

void set_resume(char *)
{
	fetch_settings.resume = true;
}

void set_output(char *arg)
{
	fetch_settings.output_path = arg;
}

void set_quiet(char *)
{
	fetch_settings.quiet = true;
}

void set_spider(char *)
{
	fetch_settings.spider = true;
}

void set_timeout(char *arg)
{
	fetch_settings.timeout_seconds = read_int(arg);
}

void set_user_agent(char *arg)
{
	fetch_settings.user_agent = arg;
}

void set_post_data(char *arg)
{
	fetch_settings.post_data = arg;
}

void set_no_proxy(char *)
{
	fetch_settings.use_proxy = false;
}

void set_no_check_certificate(char *)
{
	fetch_settings.check_certificate = false;
}

// Only "on" keeps the proxy; it never undoes an earlier "off".
void set_proxy(char *arg)
{
	if (strcmp(arg, "on") != 0)
		fetch_settings.use_proxy = false;
}

// Acts at once, so later relative paths are taken from the new directory.
void change_directory(char *arg)
{
	if (chdir(arg) == 0)
		return;
	if (!fetch_settings.quiet)
		perror("Change output directory");
	exit(1);
}

void add_ca_certificate(char *arg)
{
	if (parse_tls_ops && parse_tls_context)
		parse_tls_ops->context_add_ca_crt_file(parse_tls_context, arg);
	fetch_settings.ca_file_given = true;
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

void set_user(char *arg)
{
	take_secret(&fetch_settings.auth_user, arg);
}

void set_password(char *arg)
{
	take_secret(&fetch_settings.auth_password, arg);
}

// Long options are told apart by their position in this table: each returns
// 0 and getopt_long reports the index, which picks the handler beside it.
// The flag and the distinct values exist only so that a prefix of two names
// ("--no", "--us") is refused as ambiguous: getopt_long takes the first of
// several matches whose entries look alike.
int long_option_value;

const struct option long_options[] = {
    {"no-check-certificate", no_argument, &long_option_value, 1},
    {"ca-certificate", required_argument, &long_option_value, 2},
    {"user", required_argument, &long_option_value, 3},
    {"password", required_argument, &long_option_value, 4},
    {"user-agent", required_argument, &long_option_value, 5},
    {"post-data", required_argument, &long_option_value, 6},
    {"spider", no_argument, &long_option_value, 7},
    {"timeout", required_argument, &long_option_value, 8},
    {"continue", no_argument, &long_option_value, 9},
    {"proxy", required_argument, &long_option_value, 10},
    {"no-proxy", no_argument, &long_option_value, 11},
    {"quiet", no_argument, &long_option_value, 12},
    {nullptr, 0, nullptr, 0},
};

const option_handler long_handlers[] = {
    set_no_check_certificate,
    add_ca_certificate,
    set_user,
    set_password,
    set_user_agent,
    set_post_data,
    set_spider,
    set_timeout,
    set_resume,
    set_proxy,
    set_no_proxy,
    set_quiet,
};

static_assert(sizeof(long_handlers) / sizeof(long_handlers[0]) ==
                  sizeof(long_options) / sizeof(long_options[0]) - 1,
              "one handler per long option");

const char short_option_string[] = "46cO:P:qsT:U:Y:";

struct short_option {
	int letter;
	option_handler apply;
};

const struct short_option short_options[] = {
    {'4', set_ipv4},         {'6', set_ipv6},  {'c', set_resume}, {'O', set_output},
    {'P', change_directory}, {'q', set_quiet}, {'s', set_spider}, {'T', set_timeout},
    {'U', set_user_agent},   {'Y', set_proxy},
};

option_handler handler_for(int result, int long_index)
{
	if (result == 0) {
		if (long_index >= 0 &&
		    long_index < (int)(sizeof(long_handlers) / sizeof(long_handlers[0])))
			return long_handlers[long_index];
		return nullptr;
	}
	for (const struct short_option &s : short_options)
		if (s.letter == result)
			return s.apply;
	return nullptr;
}

const char usage_text[] = "Usage: %s [options] <URL>\n"
                          "Options:\n"
                          "\t-4\t\t\t\tUse IPv4 only\n"
                          "\t-6\t\t\t\tUse IPv6 only\n"
                          "\t-q\t\t\t\tTurn off status messages\n"
                          "\t-O <file>\t\t\tRedirect output to file (use \"-\" for stdout)\n"
                          "\t-P <dir>\t\t\tSet directory for output files\n"
                          "\t--user=<user>\t\t\tHTTP authentication username\n"
                          "\t--password=<password>\t\tHTTP authentication password\n"
                          "\t--user-agent|-U <str>\t\tSet HTTP user agent\n"
                          "\t--post-data=STRING\t\tuse the POST method; send STRING as the data\n"
                          "\t--spider|-s\t\t\tSpider mode - only check file existence\n"
                          "\t--timeout=N|-T N\t\tSet connect/request timeout to N seconds\n"
                          "\t--proxy=on|off|-Y on|off\tEnable/disable env var configured proxy\n"
                          "\n"
                          "HTTPS options:\n"
                          "\t--ca-certificate=<cert>\t\tLoad CA certificates from file <cert>\n"
                          "\t--no-check-certificate\t\tdon't validate the server's certificate\n"
                          "\n";

} // namespace

void print_usage(const char *name)
{
	fprintf(stderr, usage_text, name);
}

int parse_command_line(int argc, char **argv, const struct ustream_ssl_ops *ops,
                       struct ustream_ssl_ctx *ctx)
{
	parse_tls_ops = ops;
	parse_tls_context = ctx;
	for (;;) {
		int long_index = -1;
		int result =
		    getopt_long(argc, argv, short_option_string, long_options, &long_index);
		if (result == -1)
			break;
		option_handler apply = handler_for(result, long_index);
		if (!apply)
			return -1;
		apply(optarg);
	}
	fetch_settings.use_system_cas =
	    fetch_settings.check_certificate && !fetch_settings.ca_file_given;
	return optind;
}
