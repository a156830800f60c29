// The command line: a subcommand (make, info, verify) and its options.
#pragma once

#include <cstdint>
#include <cstdio>

#include <image_format/header.h>

constexpr unsigned default_signer_timeout = 60; // seconds

struct make_options {
	const char *key = nullptr;        // --key: RSA private key, PEM
	const char *key_pass = nullptr;   // --key-pass: where its pass phrase is
	const char *signer = nullptr;     // --signer: program that signs a digest
	const char *public_key = nullptr; // --public-key: the key the signature must verify with
	unsigned signer_timeout = default_signer_timeout; // --signer-timeout, seconds
	uint16_t model_id = 0;                            // --model, as a code or an id
	uint16_t image_type = 0;                          // --type
	uint32_t header_length = image_header_size;       // --header-length
	const char *out = nullptr;                        // --out: PREFIX of the three files
	const char *payload = nullptr;                    // the image's bytes after the header
};

struct piece_paths {
	const char *header = nullptr;    // -h
	const char *partition = nullptr; // -m
	const char *sign = nullptr;      // -s
};

struct verify_options_given {
	const char *keys = nullptr; // --keys: folder of public.pem and public_ssh.pem
	uint32_t header_length = 0; // --header-length; 0 = any length
	piece_paths pieces;
};

enum subcommand {
	command_make,
	command_info,
	command_verify,
	command_help,    // --help: the usage on standard output
	command_version, // --version
	command_bad,     // the line saying why is printed; then the usage, status 1
};

struct command_line {
	subcommand command = command_bad;
	make_options make;
	piece_paths info;
	verify_options_given verify;
};

// Parses argv, which it reorders as getopt does (argv[1], the command's
// name, becomes the program's). A bad command line has its reason printed
// on standard error (by getopt or here) before command_bad is returned.
command_line parse_command_line(int argc, char **argv);

// Writes the usage text to out.
void print_usage(FILE *out);

// Looks text up as a model code of the table or, when it is all digits, a
// model id from 0 to 65535. Returns 0 and sets *id, or -1.
int parse_model(const char *text, uint16_t *id);
