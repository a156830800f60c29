// webpull's exit statuses, by what they mean. Scripts on devices test these
// numbers; only the driver records one (driver.h).
#pragma once

enum class exit_status : int {
	success = 0,
	// The run could not begin or go on: a usage error, a directory -P
	// cannot enter, an https URL without TLS support, no client object, a
	// further URL the client refuses, a client error it gives no name.
	failure = 1,
	output_failed = 3,      // the output could not be opened, placed or written
	network_failed = 4,     // no connection, a time-out, a body cut short or overlong
	certificate_failed = 5, // the server's certificate is invalid or names another host
	server_refused = 8,     // an HTTP error status, a refused 206, a failed redirect
	no_memory = 255,        // the credentials text could not be made
};
