// What the verifier decides about an image, named once. The values are the
// negated error numbers that the device's scripts have always seen; the
// process's exit status is their low eight bits.
#pragma once

#include <cerrno>

enum verdict : int {
	verdict_accepted = 0,          // every check passed: exit status 0
	verdict_cannot_open = -ENOENT, // a piece cannot be opened: 254
	verdict_short_read = -EIO,     // the header, sign_info or signature is short: 251
	verdict_refused = -EINVAL,     // a check failed: 234
};

// The exit status the process ends with for v, as the parent sees it.
constexpr int verdict_exit_status(verdict v)
{
	return int(v) & 0xFF;
}
