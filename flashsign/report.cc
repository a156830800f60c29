/*
 * Both public routines hand their arguments to one printer, which writes the line in pieces.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

void print_line(const char *format, va_list args, const char *reason)
{
	fputs("flashsign: ", stderr);
	vfprintf(stderr, format, args);
	if (reason)
		fprintf(stderr, ": %s", reason);
	fputc('\n', stderr);
}

} // namespace

int fail(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	print_line(format, args, nullptr);
	va_end(args);
	return -1;
}

int fail_errno(int error, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	// strerror runs before anything is printed, so output cannot change the reason.
	print_line(format, args, strerror(error));
	va_end(args);
	return -1;
}
