/*
 * Opens a path first and judges the resulting descriptor afterwards, so the file checked is the
 * file later read.
 */
#include "open_piece.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace
{

bool is_kind(mode_t mode, piece_kind kind)
{
	if (S_ISREG(mode))
		return true;
	return kind == file_or_device && (S_ISCHR(mode) || S_ISBLK(mode));
}

} // namespace

owned_fd open_piece(const char *path, int extra_flags, piece_kind kind)
{
	if (!path)
		return owned_fd();
	owned_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags));
	if (fd.get() < 0)
		return fd;
	struct stat st;
	int flags = fcntl(fd.get(), F_GETFL);
	// Left set, O_NONBLOCK could make read_block fail with EAGAIN on a device; on refusal fd's
	// destructor closes the descriptor.
	if (fstat(fd.get(), &st) != 0 || !is_kind(st.st_mode, kind) || flags < 0 ||
	    fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
		return owned_fd();
	return fd;
}
