// Output files: the name, the open flags, the position, the stale tail.
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "meter.h"
#include "settings.h"
#include "state.h"

namespace
{

int open_flags()
{
	if (fetch_state.resume_this_request)
		return O_RDWR | O_CREAT;
	if (fetch_settings.output_path)
		return O_WRONLY | O_CREAT | O_TRUNC;
	return O_WRONLY | O_CREAT | O_TRUNC | O_EXCL;
}

// Opens a name taken from the URL for resuming: a link there is not
// followed and anything but a regular file is refused, so nothing outside
// the output folder is measured, cut or written, and a FIFO is not waited on.
int open_own_name_to_resume(const char *name, int flags)
{
	struct stat st;
	if (lstat(name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
		errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
		return -1;
	}
	int fd = open(name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
	if (fd < 0)
		return -1;
	int fault = 0;
	if (fstat(fd, &st) != 0)
		fault = errno;
	else if (!S_ISREG(st.st_mode))
		fault = EINVAL;
	else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
		fault = errno;
	if (fault != 0) {
		close(fd);
		errno = fault;
		return -1;
	}
	return fd;
}

// The file is opened; position it and account for the bytes before start.
int place_output(int fd, uint64_t start)
{
	if (fd >= 0 && start != 0 && lseek(fd, (off_t)start, SEEK_SET) < 0) {
		int seek_errno = errno;
		if (!fetch_settings.quiet)
			fprintf(stderr, "Failed to seek %lu bytes in output file\n",
			        (unsigned long)start);
		close(fd);
		errno = seek_errno;
		fd = -1;
	}
	if (fd >= 0) {
		fetch_state.request.range_start = start;
		fetch_state.request.received_bytes += start;
	}
	return fd;
}

// True when a resumed file is no longer than size now; false with errno set.
bool cut_stale_tail(int fd, uint64_t size)
{
	if (!fetch_state.resume_this_request)
		return true;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	if (!S_ISREG(st.st_mode) || (uint64_t)st.st_size <= size)
		return true;
	return ftruncate(fd, (off_t)size) == 0;
}

// Opens the file called name (own_name: taken from the URL) as open_output
// says.
int open_file(const char *name, bool own_name, uint64_t start, uint64_t size)
{
	if (!fetch_settings.quiet)
		fprintf(stderr, "Writing to '%s'\n", name);
	int flags = open_flags();
	int fd = own_name && fetch_state.resume_this_request ? open_own_name_to_resume(name, flags)
	                                                     : open(name, flags, 0644);
	fd = place_output(fd, start);
	if (fd < 0)
		return -1;
	if (!fetch_settings.quiet)
		begin_meter(name);
	if (cut_stale_tail(fd, size))
		return fd;
	int cut_errno = errno;
	close(fd);
	errno = cut_errno;
	return -1;
}

} // namespace

char *url_output_name()
{
	// No location when its copy found no memory: then no name can be
	// derived, as when the client finds none for the name itself.
	const char *location = fetch_state.request_location;
	return location ? uclient_get_url_filename(location, "index.html") : nullptr;
}

int open_output(uint64_t start, uint64_t size)
{
	if (fetch_settings.output_path && strcmp(fetch_settings.output_path, "-") == 0) {
		if (!fetch_settings.quiet) {
			fputs("Writing to stdout\n", stderr);
			begin_meter("-");
		}
		return 1;
	}
	if (fetch_settings.output_path)
		return open_file(fetch_settings.output_path, false, start, size);
	char *derived = url_output_name();
	if (!derived)
		return -1;
	int fd = open_file(derived, true, start, size);
	free(derived);
	return fd;
}
