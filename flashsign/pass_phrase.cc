#include "pass_phrase.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <image_format/owned_fd.h>

#include "report.h"

namespace
{

// The descriptor of "fd:N", or -1.
int fd_of(const char *digits)
{
	if (!*digits)
		return -1;
	long n = 0;
	for (const char *p = digits; *p; p++) {
		if (*p < '0' || *p > '9')
			return -1;
		n = n * 10 + (*p - '0');
		if (n > INT_MAX)
			return -1;
	}
	return int(n);
}

// Reads up to the first line feed or the end, at most max_pass_phrase
// bytes, a byte at a time so that nothing past the line is taken from a
// descriptor that may hold more. Returns the length, or -1 with errno set.
int read_line(int fd, char *phrase)
{
	size_t length = 0;
	while (length < max_pass_phrase) {
		ssize_t n = read(fd, phrase + length, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0 || phrase[length] == '\n')
			break;
		length++;
	}
	phrase[length] = '\0';
	return int(length);
}

} // namespace

bool is_pass_source(const char *source)
{
	if (strncmp(source, "fd:", 3) == 0)
		return fd_of(source + 3) >= 0;
	return strncmp(source, "env:", 4) == 0 || strncmp(source, "file:", 5) == 0;
}

int read_pass_phrase(const char *source, char *phrase)
{
	if (strncmp(source, "env:", 4) == 0) {
		const char *value = getenv(source + 4);
		if (!value)
			return fail("--key-pass %s: %s is not set", source, source + 4);
		size_t length = strnlen(value, max_pass_phrase);
		memcpy(phrase, value, length);
		phrase[length] = '\0';
		return int(length);
	}
	int length;
	if (strncmp(source, "file:", 5) == 0) {
		owned_fd file(open(source + 5, O_RDONLY | O_CLOEXEC));
		length = file.get() < 0 ? -1 : read_line(file.get(), phrase);
	} else {
		length = read_line(fd_of(source + 3), phrase);
	}
	if (length < 0)
		return fail_errno(errno, "--key-pass %s", source);
	return length;
}
