// An exclusive lock on the first byte of a file, taken without waiting. The lock belongs to the
// open file itself (not to the process), so a second lock from this same process conflicts too,
// and closing some other descriptor of the file does not drop it.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

class ByteLock {
 public:
  ByteLock() = default;
  ByteLock(ByteLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ByteLock& operator=(ByteLock&& o) noexcept;
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;
  ~ByteLock() { (void)Close(); }

  bool Held() const { return fd_ >= 0; }
  // Unlocks and closes; the result of closing. Without a file: nothing, no error.
  base::Status Close();

 private:
  friend struct ByteLockAccess;
  int fd_ = -1;
};

// The cause when another open file holds the lock.
const base::Error& ErrLockHeld();

// Opens path (creating it with mode 0600, read-write, close-on-exec) and locks byte 0. Errors:
// "open <path>: …" (errno reachable) or ErrLockHeld when the lock is taken elsewhere.
base::Result<ByteLock> LockFirstByte(const std::string& path);

}  // namespace platform
