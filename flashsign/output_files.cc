#include "output_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interrupts.h"
#include "report.h"

namespace
{

const char *const suffixes[out_count] = {".hdr", ".part", ".sig"};

// The temporary of PREFIX.suffix: a hidden name beside it, so that it is
// in the same file system and a rename is all that publishes it.
std::string temporary_template(const std::string &final_name)
{
	size_t slash = final_name.rfind('/');
	size_t base = slash == std::string::npos ? 0 : slash + 1;
	return final_name.substr(0, base) + "." + final_name.substr(base) + ".XXXXXX";
}

mode_t creation_mode()
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

// How a temporary took its final name, so that it can be undone.
enum rename_kind { not_renamed, swapped, moved, replaced };

rename_kind publish(const std::string &temp, const std::string &final_name)
{
	if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_name.c_str(), RENAME_EXCHANGE) == 0)
		return swapped;
	if (errno == ENOENT) {
		if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_name.c_str(),
		              RENAME_NOREPLACE) == 0)
			return moved;
	} else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
		// A file system that cannot swap: the plain rename, without undo.
		if (rename(temp.c_str(), final_name.c_str()) == 0)
			return replaced;
	}
	return not_renamed;
}

void unpublish(rename_kind kind, const std::string &temp, const std::string &final_name)
{
	if (kind == swapped)
		renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_name.c_str(), RENAME_EXCHANGE);
	else if (kind == moved)
		rename(final_name.c_str(), temp.c_str());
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
		if (!temp_[i].empty()) {
			unlink(temp_[i].c_str());
			set_pending_file(i, nullptr);
		}
	}
}

int output_set::create(const char *prefix)
{
	mode_t mode = creation_mode();
	for (int i = 0; i < out_count; i++) {
		final_[i] = std::string(prefix) + suffixes[i];
		std::string name = temporary_template(final_[i]);
		interrupts_held held;
		int fd = mkostemp(name.data(), O_CLOEXEC);
		if (fd < 0)
			return fail_errno(errno, "cannot write beside %s", final_[i].c_str());
		fd_[i] = fd;
		temp_[i] = name;
		set_pending_file(i, temp_[i].c_str());
		// mkostemp makes 0600; the outputs get what any new file gets.
		if (fchmod(fd, mode) != 0)
			return fail_errno(errno, "%s", temp_[i].c_str());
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
			return fail_errno(errno, "%s", final_[i].c_str());
	}
	return 0;
}

int output_set::rename_all()
{
	// A swap would move a folder in the way to a temporary name: refuse it
	// before anything is renamed.
	for (const std::string &name : final_) {
		struct stat st;
		if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			return fail_errno(EISDIR, "cannot rename into %s", name.c_str());
	}
	rename_kind done[out_count] = {};
	for (int i = 0; i < out_count; i++) {
		done[i] = publish(temp_[i], final_[i]);
		if (done[i] != not_renamed)
			continue;
		int error = errno;
		for (int j = i - 1; j >= 0; j--)
			unpublish(done[j], temp_[j], final_[j]);
		return fail_errno(error, "cannot rename into %s", final_[i].c_str());
	}
	// A swapped temporary now holds the old file, removed with the rest.
	for (int i = 0; i < out_count; i++)
		if (done[i] == moved || done[i] == replaced) {
			set_pending_file(i, nullptr);
			temp_[i].clear();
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
