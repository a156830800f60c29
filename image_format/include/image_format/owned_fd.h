// Descriptors with one owner each.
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
