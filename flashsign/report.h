// Failures are reported once, by the routine that meets them, as one line
// on standard error that begins with the program's name.
#pragma once

// Prints "flashsign: " and the formatted text and a line feed on standard
// error; returns -1 so that a routine can end with `return fail(...)`.
[[gnu::format(printf, 1, 2)]] int fail(const char *format, ...);

// The same with ": " and strerror(error) after the text.
[[gnu::format(printf, 2, 3)]] int fail_errno(int error, const char *format, ...);
