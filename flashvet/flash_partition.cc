#include "flash_partition.h"

#include <cstdio>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

const char *shown_path(const char *path)
{
	return path ? path : "(null)";
}

owned_fd open_flash_partition(const char *path)
{
	printf("target mtd %s\n", shown_path(path));
	owned_fd fd = open_piece(path, O_SYNC, file_or_device);
	if (fd.get() < 0)
		return fd;
	// The request's result is ignored on purpose: a plain file or another
	// device serves as the partition's bytes, the request fails for it and
	// the description stays zero.
	mtd_info_user info = {};
	ioctl(fd.get(), MEMGETINFO, &info);
	printf("MTD Type: %x\nMTD total size: %x bytes\nMTD erase size: %x bytes\n",
	       unsigned(info.type), unsigned(info.size), unsigned(info.erasesize));
	// Ignored too: a fresh descriptor is at 0 already, and the partition's
	// range seeks again and fails on its own when the device cannot.
	lseek(fd.get(), 0, SEEK_SET);
	puts("End...");
	return fd;
}
