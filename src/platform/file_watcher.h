// Change notifications for the entries of registered folders (inotify here). One watcher is one
// notification instance; its notices are read by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// What happened to an entry; a notice may carry several.
enum WatchOp : uint32_t {
  kWatchCreate = 1,
  kWatchWrite = 2,
  kWatchRemove = 4,
  kWatchRename = 8,
  kWatchChmod = 16,
};

struct WatchNotice {
  // The entry's full path (the registered folder joined with the entry's name), or the folder
  // itself for what happened to the folder.
  std::string path;
  uint32_t ops = 0;
  // The kernel dropped notices: anything under any registered folder may have changed.
  bool overflow = false;
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Reports creation, writing, removal, renaming and attribute changes of the folder's entries.
  // Registering a folder twice is harmless.
  virtual base::Status Add(const std::string& dir) = 0;
  // Forgets a registered folder; unknown folders are ignored.
  virtual void Remove(const std::string& dir) = 0;
  // Waits until notices arrive, timeout passes (negative: no limit) or Interrupt is called.
  // Appends what arrived to out; returns false once interrupted (for good).
  virtual bool Wait(std::chrono::milliseconds timeout, std::vector<WatchNotice>& out) = 0;
  // Wakes a Wait, from any thread; every later Wait returns false at once.
  virtual void Interrupt() = 0;
};

// A watcher on a fresh notification instance; its descriptors close with the object.
// "create watcher: …" when the system refuses one.
base::Result<std::unique_ptr<FileWatcher>> NewFileWatcher();

}  // namespace platform
