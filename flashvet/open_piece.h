// Opening a piece of the image without waiting on it, and owning it.
#pragma once

#include <unistd.h>
#include <utility>

// The one owner of an open descriptor: it closes the descriptor when it
// goes, on every path. Copying is deleted so that no descriptor is closed
// twice; moving hands it on (out of the routine that opened it), and
// assigning an empty one closes it.
class owned_fd
{
      public:
	owned_fd() = default;
	explicit owned_fd(int fd) : fd_(fd) {}
	owned_fd(owned_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	// Closes the descriptor held before at once, not when other goes.
	owned_fd &operator=(owned_fd &&other) noexcept
	{
		if (this != &other) {
			if (fd_ >= 0)
				close(fd_);
			fd_ = std::exchange(other.fd_, -1);
		}
		return *this;
	}
	owned_fd(const owned_fd &) = delete;
	owned_fd &operator=(const owned_fd &) = delete;
	// close's result is ignored: the pieces are only read, so a failed
	// close loses nothing.
	~owned_fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}

	// The descriptor, or -1 when none is held.
	int get() const { return fd_; }

      private:
	int fd_ = -1;
};

enum piece_kind {
	regular_file_only, // the header and signature files
	file_or_device,    // the partition: also a character or block device
};

// Opens path read-only with extra_flags, without blocking (a FIFO with no
// writer would hold the open for ever), then clears O_NONBLOCK and checks
// what was opened. Returns the descriptor, or none (-1) when path is null,
// cannot be opened or is not of kind (a FIFO, socket or directory never
// is).
owned_fd open_piece(const char *path, int extra_flags, piece_kind kind);
