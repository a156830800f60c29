#include "output_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

// The temporary of PREFIX.suffix: a hidden name beside it, so that it is
// in the same file system and a rename is all that publishes it. Null when
// malloc fails.
owned_text temporary_template(const char *final_name)
{
	const char *slash = strrchr(final_name, '/');
	size_t base = slash ? size_t(slash - final_name) + 1 : 0;
	size_t length = strlen(final_name);
	const char tail[] = ".XXXXXX";
	owned_text name(static_cast<char *>(malloc(length + 1 + sizeof tail)));
	if (name) {
		char *out = name.get();
		memcpy(out, final_name, base);
		out[base] = '.';
		memcpy(out + base + 1, final_name + base, length - base);
		memcpy(out + length + 1, tail, sizeof tail);
	}
	return name;
}

mode_t creation_mode()
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

// How a temporary took its final name, so that it can be undone.
enum rename_kind { not_renamed, swapped, moved, replaced };

rename_kind publish(const char *temp, const char *final_name)
{
	if (renameat2(AT_FDCWD, temp, AT_FDCWD, final_name, RENAME_EXCHANGE) == 0)
		return swapped;
	if (errno == ENOENT) {
		if (renameat2(AT_FDCWD, temp, AT_FDCWD, final_name, RENAME_NOREPLACE) == 0)
			return moved;
	} else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
		// A file system that cannot swap: the plain rename, without undo.
		if (rename(temp, final_name) == 0)
			return replaced;
	}
	return not_renamed;
}

void unpublish(rename_kind kind, const char *temp, const char *final_name)
{
	if (kind == swapped)
		renameat2(AT_FDCWD, temp, AT_FDCWD, final_name, RENAME_EXCHANGE);
	else if (kind == moved)
		rename(final_name, temp);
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
		owned_text name = final_[i] ? temporary_template(final_[i].get()) : owned_text();
		if (!name)
			return fail_errno(ENOMEM, "cannot write beside %s%s", prefix, suffixes[i]);
		interrupts_held held;
		int fd = mkostemp(name.get(), O_CLOEXEC);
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
		done[i] = publish(temp_[i].get(), final_[i].get());
		if (done[i] != not_renamed)
			continue;
		int error = errno;
		for (int j = i - 1; j >= 0; j--)
			unpublish(done[j], temp_[j].get(), final_[j].get());
		return fail_errno(error, "cannot rename into %s", final_[i].get());
	}
	// A swapped temporary now holds the old file, removed with the rest.
	for (int i = 0; i < out_count; i++)
		if (done[i] == moved || done[i] == replaced) {
			set_pending_file(i, nullptr);
			temp_[i].reset();
		}
	return 0;
}

int output_set::commit()
{
	if (close_all() != 0)
		return -1;
	interrupts_held held;
	return rename_all();
}
