#include "output_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <image_format/owned_fd.h>

#include "interrupts.h"
#include "report.h"

namespace
{

// Each temporary has a slot of its own for the interrupt handler.
static_assert(out_count <= max_pending_files);

const char *const suffixes[out_count] = {".hdr", ".part", ".sig"};

// prefix and suffix joined; null when malloc fails.
owned_text with_suffix(const char *prefix, const char *suffix)
{
	size_t prefix_length = strlen(prefix);
	size_t suffix_size = strlen(suffix) + 1;
	owned_text text(static_cast<char *>(malloc(prefix_length + suffix_size)));
	if (text) {
		memcpy(text.get(), prefix, prefix_length);
		memcpy(text.get() + prefix_length, suffix, suffix_size);
	}
	return text;
}

// Where name's last component begins.
size_t base_offset(const char *name)
{
	const char *slash = strrchr(name, '/');
	return slash ? size_t(slash - name) + 1 : 0;
}

// A template for mkostemps of a hidden name beside final_name, in the same
// folder (so that a rename is all that publishes it) and no longer than
// final_name's own last component, so that it fits wherever the final name
// fits: ".XXXXXX" and the end of that component. Null when malloc fails.
owned_text temporary_template(const char *final_name, int *suffix_length)
{
	size_t base = base_offset(final_name);
	size_t length = strlen(final_name);
	const char head[] = ".XXXXXX";
	size_t head_length = sizeof head - 1;
	size_t tail = length - base > head_length ? length - base - head_length : 0;
	owned_text name(static_cast<char *>(malloc(base + head_length + tail + 1)));
	if (name) {
		char *out = name.get();
		memcpy(out, final_name, base);
		memcpy(out + base, head, head_length);
		memcpy(out + base + head_length, final_name + length - tail, tail + 1);
	}
	*suffix_length = int(tail);
	return name;
}

// A new empty file of a temporary's name for final_name, open with flags;
// its name in *name. Returns the descriptor, or -1 with errno set.
int make_temporary(const char *final_name, int flags, owned_text *name)
{
	int suffix_length = 0;
	*name = temporary_template(final_name, &suffix_length);
	if (!*name) {
		errno = ENOMEM;
		return -1;
	}
	return mkostemps(name->get(), suffix_length, flags);
}

mode_t creation_mode()
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

// How a temporary took its final name, so that it can be undone. After
// swapped and set_aside, the temporary's name holds the earlier file.
enum rename_kind { not_renamed, swapped, moved, set_aside, placed };

bool flags_refused(int error)
{
	return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

// Without the rename flags (NFS, many FUSE file systems): the earlier file
// goes to a fresh temporary name first, so that it can be put back. Only
// one run publishes a prefix at a time (the lock), so nothing else names
// the final file meanwhile.
rename_kind publish_without_flags(owned_text *temp, const char *final_name)
{
	struct stat st;
	if (lstat(final_name, &st) != 0) {
		if (errno != ENOENT)
			return not_renamed;
		return rename(temp->get(), final_name) == 0 ? placed : not_renamed;
	}
	owned_text aside;
	int fd = make_temporary(final_name, O_CLOEXEC, &aside);
	if (fd < 0)
		return not_renamed;
	close(fd);
	if (rename(final_name, aside.get()) != 0) {
		int error = errno;
		unlink(aside.get());
		errno = error;
		return not_renamed;
	}
	if (rename(temp->get(), final_name) != 0) {
		int error = errno;
		rename(aside.get(), final_name);
		errno = error;
		return not_renamed;
	}
	*temp = std::move(aside);
	return set_aside;
}

rename_kind publish(owned_text *temp, const char *final_name)
{
	if (renameat2(AT_FDCWD, temp->get(), AT_FDCWD, final_name, RENAME_EXCHANGE) == 0)
		return swapped;
	if (errno == ENOENT) {
		if (renameat2(AT_FDCWD, temp->get(), AT_FDCWD, final_name, RENAME_NOREPLACE) == 0)
			return moved;
	}
	if (flags_refused(errno))
		return publish_without_flags(temp, final_name);
	return not_renamed;
}

void unpublish(rename_kind kind, const char *temp, const char *final_name)
{
	if (kind == swapped)
		renameat2(AT_FDCWD, temp, AT_FDCWD, final_name, RENAME_EXCHANGE);
	else if (kind == set_aside)
		rename(temp, final_name); // the earlier file back over the new one
	else if (kind == moved || kind == placed)
		rename(final_name, temp);
}

// The lock of a prefix: ".BASE.lk" beside PREFIX.hdr, as long as its last
// component. Null when malloc fails.
owned_text lock_name(const char *prefix)
{
	size_t base = base_offset(prefix);
	size_t length = strlen(prefix);
	owned_text name(static_cast<char *>(malloc(length + 5)));
	if (name) {
		char *out = name.get();
		memcpy(out, prefix, base);
		out[base] = '.';
		memcpy(out + base + 1, prefix + base, length - base);
		memcpy(out + length + 1, ".lk", 4);
	}
	return name;
}

// Waits for the lock file's exclusive lock. The file is removed by whoever
// releases it, so a lock taken on a file no longer under its name (the
// last holder removed it meanwhile) is taken again on the new one.
owned_fd take_lock(const char *path)
{
	for (;;) {
		owned_fd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
		if (fd.get() < 0)
			return fd;
		int r;
		while ((r = flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
		}
		if (r != 0)
			return owned_fd();
		struct stat held, named;
		if (fstat(fd.get(), &held) != 0)
			return owned_fd();
		if (stat(path, &named) == 0 && named.st_dev == held.st_dev &&
		    named.st_ino == held.st_ino)
			return fd;
	}
}

} // namespace

int write_all(int fd, const void *data, size_t length)
{
	const auto *p = static_cast<const unsigned char *>(data);
	while (length > 0) {
		ssize_t n = write(fd, p, length);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		p += n;
		length -= size_t(n);
	}
	return 0;
}

output_set::~output_set()
{
	interrupts_held held;
	for (int i = 0; i < out_count; i++) {
		if (fd_[i] >= 0)
			close(fd_[i]);
		if (temp_[i]) {
			unlink(temp_[i].get());
			set_pending_file(i, nullptr);
		}
	}
}

int output_set::create(const char *prefix)
{
	mode_t mode = creation_mode();
	for (int i = 0; i < out_count; i++) {
		final_[i] = with_suffix(prefix, suffixes[i]);
		if (!final_[i])
			return fail_errno(ENOMEM, "cannot write beside %s%s", prefix, suffixes[i]);
		owned_text name;
		interrupts_held held;
		int fd = make_temporary(final_[i].get(), O_CLOEXEC, &name);
		if (fd < 0)
			return fail_errno(errno, "cannot write beside %s", final_[i].get());
		fd_[i] = fd;
		temp_[i] = std::move(name);
		set_pending_file(i, temp_[i].get());
		// mkostemp makes 0600; the outputs get what any new file gets.
		if (fchmod(fd, mode) != 0)
			return fail_errno(errno, "%s", temp_[i].get());
	}
	return 0;
}

int output_set::close_all()
{
	for (int i = 0; i < out_count; i++) {
		int fd = fd_[i];
		fd_[i] = -1;
		// A close can be the first to report a failed write.
		if (close(fd) != 0)
			return fail_errno(errno, "%s", final_[i].get());
	}
	return 0;
}

int output_set::rename_all()
{
	// A swap would move a folder in the way to a temporary name: refuse it
	// before anything is renamed.
	for (const owned_text &name : final_) {
		struct stat st;
		if (lstat(name.get(), &st) == 0 && S_ISDIR(st.st_mode))
			return fail_errno(EISDIR, "cannot rename into %s", name.get());
	}
	rename_kind done[out_count] = {};
	for (int i = 0; i < out_count; i++) {
		done[i] = publish(&temp_[i], final_[i].get());
		// A set-aside earlier file is removed with the temporaries, by
		// its new name, whatever happens next.
		set_pending_file(i, temp_[i].get());
		if (done[i] != not_renamed)
			continue;
		int error = errno;
		for (int j = i - 1; j >= 0; j--)
			unpublish(done[j], temp_[j].get(), final_[j].get());
		return fail_errno(error, "cannot rename into %s", final_[i].get());
	}
	// A swapped or set-aside temporary now holds the earlier file, removed
	// with the rest; the others' names are gone.
	for (int i = 0; i < out_count; i++)
		if (done[i] == moved || done[i] == placed) {
			set_pending_file(i, nullptr);
			temp_[i].reset();
		}
	return 0;
}

int output_set::commit(const char *prefix)
{
	if (close_all() != 0)
		return -1;
	owned_text lock_path = lock_name(prefix);
	if (!lock_path)
		return fail_errno(ENOMEM, "cannot lock %s", prefix);
	// Waited for with the signals free: an interrupt meanwhile ends the run
	// with the earlier files as they were.
	owned_fd lock = take_lock(lock_path.get());
	if (lock.get() < 0)
		return fail_errno(errno, "cannot lock %s", lock_path.get());
	interrupts_held held;
	int result = rename_all();
	// Removed before it is released, so the next holder starts afresh.
	unlink(lock_path.get());
	// Once the renames have begun an interrupt may not end the run by its
	// signal: the new files are published, and the run ends 0, or the
	// earlier set is back and the held signal ends it then.
	if (result == 0)
		held.keep_to_the_end();
	return result;
}
