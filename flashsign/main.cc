// flashsign: makes and signs firmware images in the device's format,
// prints what an image holds and verifies one offline, on a build host.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "command_line.h"
#include "image_info.h"
#include "interrupts.h"
#include "make_image.h"
#include "verify_image.h"

namespace
{

// What each exit status means; verify's are the device verifier's own.
enum exit_status {
	exit_done = 0,
	exit_usage = 1,
	exit_failed = 2,
};

int run(const command_line &c)
{
	switch (c.command) {
	case command_make:
		return make_image(c.make) == 0 ? exit_done : exit_failed;
	case command_info:
		return print_image_info(c.info) == 0 ? exit_done : exit_failed;
	case command_verify: {
		// As on the device, less its model file: a build host is no device.
		verify_options options = {c.verify.keys, nullptr, c.verify.header_length};
		const piece_paths &p = c.verify.pieces;
		// The statuses the device's verifier exits with.
		return verdict_exit_status(
		    verify_image_with(p.header, p.partition, p.sign, options));
	}
	case command_help:
		print_usage(stdout);
		return exit_done;
	case command_version:
		puts("flashsign " FLASHSIGN_VERSION);
		return exit_done;
	case command_bad:
		break;
	}
	print_usage(stderr);
	return exit_usage;
}

} // namespace

int main(int argc, char **argv)
{
	// A signer that exits without reading its digest must not end the run.
	signal(SIGPIPE, SIG_IGN);
	// A file past the size limit is a failed write, like a full disk: its
	// line, the temporaries removed, status 2.
	signal(SIGXFSZ, SIG_IGN);
	install_interrupt_handlers();
	// No configuration file: what signs and verifies is this program's
	// choice, not the environment's.
	OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	command_line c = parse_command_line(argc, argv);
	int status = run(c);
	// A line lost by the line-buffered stdout leaves only the error flag:
	// the last fflush then has nothing to write and returns 0.
	if ((fflush(stdout) != 0 || ferror(stdout)) && status == exit_done) {
		fprintf(stderr, "flashsign: standard output: %s\n", strerror(errno));
		return exit_failed;
	}
	return status;
}
