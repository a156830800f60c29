#include "open_piece.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool is_kind(mode_t mode, piece_kind kind)
{
	if (S_ISREG(mode))
		return true;
	return kind == file_or_device && (S_ISCHR(mode) || S_ISBLK(mode));
}

} // namespace

int open_piece(const char *path, int extra_flags, piece_kind kind)
{
	if (!path)
		return -1;
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
	if (fd < 0)
		return -1;
	struct stat st;
	int flags = fcntl(fd, F_GETFL);
	if (fstat(fd, &st) != 0 || !is_kind(st.st_mode, kind) || flags < 0 ||
	    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}
