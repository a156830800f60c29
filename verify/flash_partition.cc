#include "flash_partition.h"

#include <cstdio>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *shown_path(const char *path)
{
	return path ? path : "(null)";
}

int open_flash_partition(const char *path)
{
	printf("target mtd %s\n", shown_path(path));
	if (!path)
		return -1;
	int fd = open(path, O_RDONLY | O_SYNC);
	if (fd < 0)
		return -1;
	// A directory opens, but every read of it fails: refuse it here.
	struct stat st;
	if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
		close(fd);
		return -1;
	}
	// Any other file serves as the partition's bytes; then the request
	// fails and the description stays zero.
	mtd_info_user info = {};
	ioctl(fd, MEMGETINFO, &info);
	printf("MTD Type: %x\nMTD total size: %x bytes\nMTD erase size: %x bytes\n",
	       unsigned(info.type), unsigned(info.size), unsigned(info.erasesize));
	lseek(fd, 0, SEEK_SET);
	puts("End...");
	return fd;
}
