// Reading a CA file's bytes at once. The file may be of any type that reads
// to an end (a pipe, /dev/stdin), so it is read whole into memory rather
// than named for later: what it held when it was added is what is trusted,
// and a file replaced or removed later changes nothing.
#include "tls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace
{

// CA files are small (a system bundle is some 200 KiB); a larger one is
// refused, so that a device that never ends cannot fill the memory.
const size_t max_ca_bytes = 16u << 20;

struct fd_closer {
	int fd;
	~fd_closer() { close(fd); }
};

} // namespace

namespace tls
{

bool read_ca_file(const char *file, malloc_ptr &data, size_t &len)
{
	// Opens without waiting: a FIFO opened for reading would wait for a
	// writer. Reads then wait as usual, so a pipe that has a writer is read
	// to its end, and one without reads as empty at once.
	int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (fd < 0)
		return false;
	fd_closer closer{fd};
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
		return false;
	malloc_ptr buf;
	size_t size = 0, room = 0;
	for (;;) {
		if (size == room) {
			// One byte beyond the limit tells a file of the limit from a
			// longer one.
			if (size > max_ca_bytes)
				return false;
			size_t grown = room ? room * 2 : 16384;
			if (grown > max_ca_bytes + 1)
				grown = max_ca_bytes + 1;
			void *p = OPENSSL_realloc(buf.get(), grown);
			if (!p)
				return false;
			buf.release();
			buf.reset(static_cast<char *>(p));
			room = grown;
		}
		ssize_t n = read(fd, buf.get() + size, room - size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		size += static_cast<size_t>(n);
	}
	data = std::move(buf);
	len = size;
	return true;
}

} // namespace tls
