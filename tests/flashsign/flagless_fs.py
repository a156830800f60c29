"""A FUSE passthrough of a folder whose rename takes no flags, as on NFS and
many FUSE file systems: the FUSE 2 interface knows no flags, so the kernel
answers renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE by EINVAL.

    /usr/bin/python3 flagless_fs.py BACKING MOUNTPOINT

Runs in the foreground until unmounted. Environment, for the tests:
  FLAGLESS_LOG    a file outside the mount: "rename OLD NEW" is appended to
                  it as each rename begins
  FLAGLESS_DELAY  seconds each rename waits before it is done
  FLAGLESS_FAIL   the first rename onto a name ending with this fails with
                  EIO (the later ones, which put things back, are done)
"""

import errno
import os
import sys
import time

import fusepy


class Flagless(fusepy.Operations):
    def __init__(self, root):
        self.root = root
        self.log = os.environ.get("FLAGLESS_LOG")
        self.delay = float(os.environ.get("FLAGLESS_DELAY", "0"))
        self.fail = os.environ.get("FLAGLESS_FAIL")

    def real(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        st = os.lstat(self.real(path))
        return {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_size", "st_uid",
                                             "st_gid", "st_atime", "st_mtime", "st_ctime")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def access(self, path, mode):
        if not os.access(self.real(path), mode):
            raise fusepy.FuseOSError(errno.EACCES)

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize",
                                             "f_favail", "f_ffree", "f_files", "f_flag",
                                             "f_frsize", "f_namemax")}

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.real(path), times)

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))

    def rename(self, old, new):
        if self.log:
            with open(self.log, "a") as f:
                f.write(f"rename {old} {new}\n")
        time.sleep(self.delay)
        if self.fail and new.endswith(self.fail):
            self.fail = None
            raise fusepy.FuseOSError(errno.EIO)
        os.rename(self.real(old), self.real(new))

    def open(self, path, flags):
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_RDWR | os.O_CREAT, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self.real(path), length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


if __name__ == "__main__":
    fusepy.FUSE(Flagless(sys.argv[1]), sys.argv[2], foreground=True)
