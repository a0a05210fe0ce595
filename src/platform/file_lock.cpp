/*
 * Takes and releases a non-blocking open-file-description write lock on byte 0 of a file.
 * LockFirstByte opens the file, requests the lock with F_OFD_SETLK and hands the descriptor to a
 * ByteLock through ByteLockAccess, the friend that alone sets its private fd_. Close unlocks, then
 * closes, and move assignment releases any lock it already holds before taking the other's.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace platform {

namespace {

struct flock byteZero(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required by open-file-description locks
  return fl;
}

}  // namespace

struct ByteLockAccess {
  static ByteLock Make(int fd) {
    ByteLock l;
    l.fd_ = fd;
    return l;
  }
};

ByteLock& ByteLock::operator=(ByteLock&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

base::Status ByteLock::Close() {
  if (fd_ < 0) return std::nullopt;
  struct flock fl = byteZero(F_UNLCK);
  (void)fcntl(fd_, F_OFD_SETLK, &fl);
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return OSError("close", "lock file", errno);
  return std::nullopt;
}

const base::Error& ErrLockHeld() {
  static const base::Error err = base::Error::Sentinel("lock held by another open file");
  return err;
}

base::Result<ByteLock> LockFirstByte(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return OSError("open", path, errno);
  struct flock fl = byteZero(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    close(fd);
    // EACCES and EAGAIN both mean a conflicting lock exists, and callers compare the result
    // against this shared sentinel.
    if (e == EACCES || e == EAGAIN) return ErrLockHeld();
    return OSError("lock", path, e);
  }
  return ByteLockAccess::Make(fd);
}

}  // namespace platform
