/*
 * Turns argv into a command_line. parse_command_line picks the subcommand by its word, then hands
 * the remaining words to that subcommand's parser, which runs getopt_long and passes codes to a
 * helper. A helper returns the subcommand itself to mean "go on", while command_help or
 * command_bad ends the parse at once. Rules about the whole line, such as a missing option, are
 * checked after getopt's loop. Strings are stored as pointers into argv, not copied, so argv must
 * outlive the result, and getopt's globals (optind, optarg) are state shared by the parsers here.
 */
#include "command_line.h"

#include <climits>
#include <cstring>
#include <getopt.h>

#include <image_format/header.h>
#include <image_format/model_table.h>

#include "pass_phrase.h"
#include "report.h"

namespace
{

// Long options without a short letter take codes past the byte range.
enum option_code {
	opt_key = 256,
	opt_key_pass,
	opt_signer,
	opt_public_key,
	opt_signer_timeout,
	opt_model,
	opt_type,
	opt_header_length,
	opt_out,
	opt_keys,
	opt_help,
};

// 2147483 with a 32-bit int: times 1000 that is 2147483000, which still fits, while one second
// more would overflow.
constexpr unsigned max_signer_timeout = INT_MAX / 1000; // poll counts milliseconds in an int

// The null third field makes getopt_long return the option's code instead of storing it, and the
// empty last entry marks the end of the table.
const option make_table[] = {
    {"key", required_argument, nullptr, opt_key},
    {"key-pass", required_argument, nullptr, opt_key_pass},
    {"signer", required_argument, nullptr, opt_signer},
    {"public-key", required_argument, nullptr, opt_public_key},
    {"signer-timeout", required_argument, nullptr, opt_signer_timeout},
    {"model", required_argument, nullptr, opt_model},
    {"type", required_argument, nullptr, opt_type},
    {"header-length", required_argument, nullptr, opt_header_length},
    {"out", required_argument, nullptr, opt_out},
    {"help", no_argument, nullptr, opt_help},
    {},
};

const option info_table[] = {
    {"help", no_argument, nullptr, opt_help},
    {},
};

const option verify_table[] = {
    {"keys", required_argument, nullptr, opt_keys},
    {"header-length", required_argument, nullptr, opt_header_length},
    {"help", no_argument, nullptr, opt_help},
    {},
};

// Takes a decimal number from 0 to max, digits only: no sign, no spaces,
// no other base, so that a script's typo is refused rather than read.
int parse_number(const char *text, uint64_t max, uint64_t *value)
{
	// Without this test an empty argument would skip the loop and be read as 0.
	if (!*text)
		return -1;
	uint64_t n = 0;
	for (const char *p = text; *p; p++) {
		if (*p < '0' || *p > '9')
			return -1;
		// Checking after each digit keeps n within max before the next multiplication, so with the
		// 32-bit limits used here the sum cannot wrap. With max 65535, "65536" goes from 6553 to
		// 65536 and is refused. Leading zeros pass: "007" is 7.
		n = n * 10 + uint64_t(*p - '0');
		if (n > max)
			return -1;
	}
	*value = n;
	return 0;
}

// Prints the reason and gives command_bad in one expression. The format takes exactly one string,
// so fixed messages come in as text with "%s".
subcommand bad(const char *format, const char *text)
{
	fail(format, text);
	return command_bad;
}

// Stores one option and returns command_make to go on. An option given twice keeps its last value;
// a second payload is refused instead.
subcommand take_make_option(int code, const char *arg, make_options *m)
{
	uint64_t n;
	switch (code) {
	case opt_key:
		m->key = arg;
		break;
	case opt_key_pass:
		if (!is_pass_source(arg))
			return bad("--key-pass wants env:VAR, file:PATH or fd:N, not '%s'", arg);
		m->key_pass = arg;
		break;
	case opt_signer:
		m->signer = arg;
		break;
	case opt_public_key:
		m->public_key = arg;
		break;
	case opt_signer_timeout:
		// parse_number accepts 0, so a zero time limit has to be refused separately.
		if (parse_number(arg, max_signer_timeout, &n) != 0 || n == 0)
			return bad("--signer-timeout wants whole seconds from 1, not '%s'", arg);
		m->signer_timeout = unsigned(n);
		break;
	case opt_model:
		if (parse_model(arg, &m->model_id) != 0)
			return bad("unknown model '%s': a code of the model table or an id "
			           "from 0 to 65535",
			           arg);
		break;
	case opt_type:
		if (parse_number(arg, UINT16_MAX, &n) != 0)
			return bad("--type wants a number from 0 to 65535, not '%s'", arg);
		m->image_type = uint16_t(n);
		break;
	case opt_header_length:
		// The longest header file the device's verifier reads.
		if (parse_number(arg, INT32_MAX, &n) != 0 || n < image_header_size)
			return bad(
			    "--header-length wants a number from 144 to 2147483647, not '%s'", arg);
		m->header_length = uint32_t(n);
		break;
	case opt_out:
		m->out = arg;
		break;
	// getopt gives code 1 to a word that is no option, because the option string starts with "-".
	// A lone "-" counts as such a word, so standard input arrives here as a payload too.
	case 1:
		if (m->payload)
			return bad("one payload only: '%s' is one too many", arg);
		m->payload = arg;
		break;
	case opt_help:
		return command_help;
	default:
		return command_bad; // getopt has said why
	}
	return command_make;
}

// Takes options and payload in whatever order they come, then checks the combination. The order of
// the checks decides which complaint is printed when several apply.
subcommand parse_make(int argc, char **argv, make_options *m)
{
	int code;
	bool model_given = false;
	// The option string has no letters: make knows long options only.
	while ((code = getopt_long(argc, argv, "-", make_table, nullptr)) != -1) {
		subcommand s = take_make_option(code, optarg, m);
		if (s != command_make)
			return s;
		// 0 is a valid model id and also the field's default, so model_id alone cannot tell that
		// --model was absent.
		model_given |= code == opt_model;
	}
	// After "--" the words are the payload's, even one that starts with "-".
	for (; optind < argc; optind++)
		if (take_make_option(1, argv[optind], m) != command_make)
			return command_bad;
	// The two negations are equal when both options are given or neither is, so this refuses both
	// cases.
	if (!m->key == !m->signer)
		return bad("%s", "make wants either --key or --signer");
	if (m->signer && !m->public_key)
		return bad("%s",
		           "--signer wants --public-key, the key its signature must verify with");
	if (!model_given)
		return bad("%s", "make wants --model");
	// One of --key and --signer is certain by now, so this catches a pass phrase given along with
	// --signer.
	if (m->key_pass && !m->key)
		return bad("%s", "--key-pass goes with --key");
	if (!m->out)
		return bad("%s", "make wants --out PREFIX");
	// An empty last part would name hidden files ".hdr", ".part", ".sig".
	if (!*m->out || m->out[strlen(m->out) - 1] == '/')
		return bad("--out wants a PREFIX of the files' names, not '%s'", m->out);
	if (!m->payload)
		return bad("%s", "make wants a PAYLOAD file");
	return command_make;
}

// -h, -m and -s as flashvet takes them; a word that is no option is refused.
subcommand take_piece(int code, const char *arg, piece_paths *p, subcommand ok)
{
	// ok is the caller's own subcommand, returned to say the word was taken, which lets info and
	// verify share this switch.
	switch (code) {
	case 'h':
		p->header = arg;
		return ok;
	case 'm':
		p->partition = arg;
		return ok;
	case 's':
		p->sign = arg;
		return ok;
	case 1:
		return bad("unexpected argument '%s'", arg);
	case opt_help:
		return command_help;
	default:
		return command_bad;
	}
}

subcommand pieces_complete(int argc, char **argv, const piece_paths &p, subcommand ok)
{
	// Plain words were already refused in the loop as code 1, so words are left over only after
	// "--".
	if (optind < argc)
		return bad("unexpected argument '%s'", argv[optind]);
	if (!p.header || !p.partition || !p.sign)
		return bad("%s", "wants all three pieces: -h HEADER -m PARTITION -s SIGNATURE");
	return ok;
}

subcommand parse_info(int argc, char **argv, piece_paths *p)
{
	int code;
	// -h takes the header's path here, so help is reached only by the long --help.
	while ((code = getopt_long(argc, argv, "-h:m:s:", info_table, nullptr)) != -1) {
		subcommand s = take_piece(code, optarg, p, command_info);
		if (s != command_info)
			return s;
	}
	return pieces_complete(argc, argv, *p, command_info);
}

subcommand parse_verify(int argc, char **argv, verify_options_given *v)
{
	int code;
	while ((code = getopt_long(argc, argv, "-h:m:s:", verify_table, nullptr)) != -1) {
		uint64_t n;
		if (code == opt_keys) {
			v->keys = optarg;
		} else if (code == opt_header_length) {
			// 0 stays allowed as "any length", but 1 to 143 could not hold the header itself and
			// are refused.
			if (parse_number(optarg, UINT32_MAX, &n) != 0 ||
			    (n != 0 && n < image_header_size))
				return bad("--header-length wants 0 (any) or a number from 144 to "
				           "4294967295, not '%s'",
				           optarg);
			v->header_length = uint32_t(n);
		} else {
			subcommand s = take_piece(code, optarg, &v->pieces, command_verify);
			if (s != command_verify)
				return s;
		}
	}
	if (!v->keys)
		return bad("%s", "verify wants --keys DIR");
	return pieces_complete(argc, argv, v->pieces, command_verify);
}

} // namespace

int parse_model(const char *text, uint16_t *id)
{
	uint64_t n;
	// Digits are tried first and the id is not looked up, so "32" and an id absent from the table
	// both pass. Text that fails here, such as "70000", is still compared with the table's codes,
	// where case matters.
	if (parse_number(text, UINT16_MAX, &n) == 0) {
		*id = uint16_t(n);
		return 0;
	}
	for (const model_entry &row : model_table) {
		if (strcmp(row.code, text) == 0) {
			*id = uint16_t(row.id);
			return 0;
		}
	}
	return -1;
}

command_line parse_command_line(int argc, char **argv)
{
	command_line c;
	// command_line starts as command_bad, so a call with no words returns that without a reason
	// printed.
	if (argc < 2)
		return c;
	const char *word = argv[1];
	// With further words after it, --help is not taken here and ends as an unknown command.
	if (strcmp(word, "--help") == 0 && argc == 2) {
		c.command = command_help;
		return c;
	}
	if ((strcmp(word, "--version") == 0 || strcmp(word, "-V") == 0) && argc == 2) {
		c.command = command_version;
		return c;
	}
	// The subcommand's words without its name, the program's name in its
	// place, so that getopt's own lines still name the program; optind 0
	// starts getopt afresh.
	argv[1] = argv[0];
	// For "flashsign info -h H", count is 3 and words holds the program's name, "-h" and "H".
	char **words = argv + 1;
	int count = argc - 1;
	optind = 0;
	if (strcmp(word, "make") == 0)
		c.command = parse_make(count, words, &c.make);
	else if (strcmp(word, "info") == 0)
		c.command = parse_info(count, words, &c.info);
	else if (strcmp(word, "verify") == 0)
		c.command = parse_verify(count, words, &c.verify);
	else
		c.command = bad("unknown command '%s'", word);
	return c;
}

// The 144 in this text and in the messages above is typed out, so a change of image_header_size
// must be repeated there.
void print_usage(FILE *out)
{
	fputs(
	    "Usage:\n"
	    " flashsign make --key PRIVATE.pem --model MODEL [--type N] [--header-length N]\n"
	    "                [--key-pass SOURCE] --out PREFIX PAYLOAD\n"
	    " flashsign make --signer PROGRAM --public-key PUBLIC.pem [--signer-timeout SECONDS]\n"
	    "                --model MODEL [--type N] [--header-length N] --out PREFIX PAYLOAD\n"
	    " flashsign info -h HEADER -m PARTITION -s SIGNATURE\n"
	    " flashsign verify --keys DIR [--header-length N] -h HEADER -m PARTITION -s SIGNATURE\n"
	    " flashsign --help | --version | -V\n"
	    "make writes PREFIX.hdr, PREFIX.part and PREFIX.sig from PAYLOAD (- for standard\n"
	    "input); MODEL is a model code (TK52) or id (32); --type 12 selects the second\n"
	    "key; --header-length defaults to 144; SOURCE is env:VAR, file:PATH or fd:N.\n",
	    out);
}
