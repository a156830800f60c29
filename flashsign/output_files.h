// The three files make writes, each first under a temporary name in the
// output folder and renamed into place only when all three are complete,
// so that a failed or interrupted run leaves the files there as they were.
#pragma once

#include <memory>

#include <image_format/owned_memory.h>

enum output_piece { out_header, out_partition, out_sign, out_count };

// A string in memory from malloc.
using owned_text = std::unique_ptr<char, free_deleter>;

class output_set
{
      public:
	output_set() = default;
	output_set(const output_set &) = delete;
	output_set &operator=(const output_set &) = delete;
	// Removes the temporaries that are left, on every path.
	~output_set();

	// Creates the temporaries for PREFIX.hdr, PREFIX.part and PREFIX.sig.
	// Returns 0, or -1 after one line (and with nothing left behind).
	int create(const char *prefix);

	// The descriptor of a piece's temporary, open for writing.
	int fd(output_piece piece) const { return fd_[piece]; }

	// Closes the temporaries and renames them into place, all three or
	// none, under the lock of prefix (".BASE.lk" beside the outputs, gone
	// when released), which a second run on the prefix waits for. From the
	// first rename on, the interrupts stay held: on success to the end of
	// the run, which ends 0. Returns 0, or -1 after one line.
	int commit(const char *prefix);

      private:
	int close_all();
	int rename_all();

	owned_text final_[out_count];
	owned_text temp_[out_count];
	int fd_[out_count] = {-1, -1, -1};
};

// Writes all length bytes to fd, again after a short or interrupted
// write. Returns 0, or -1 with errno set.
int write_all(int fd, const void *data, size_t length);
