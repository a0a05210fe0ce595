/*
 * Turns inotify events on registered folders into WatchNotice records. NewFileWatcher creates a
 * non-blocking inotify instance and an eventfd, and Wait polls both, so a write to the eventfd by
 * Interrupt ends the current Wait and any later one. Add and Remove keep two maps under mu_, watch
 * descriptor to folder and folder to descriptor. Wait reads these maps to turn each event's
 * descriptor back into a path.
 */
#include "platform/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/confined_dir.h"
#include "platform/os_error.h"

namespace platform {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Folds the kernel's bits into WatchOp flags: IN_MOVED_TO | IN_CLOSE_WRITE gives kWatchCreate |
// kWatchWrite, that is 3. IN_DELETE_SELF and IN_MOVE_SELF count as removal and renaming of the
// folder itself.
uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kWatchCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kWatchWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kWatchRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kWatchRename;
  if (mask & IN_ATTRIB) ops |= kWatchChmod;
  return ops;
}

class InotifyWatcher : public FileWatcher {
 public:
  InotifyWatcher(UniqueFd in, UniqueFd wake) : in_(std::move(in)), wake_(std::move(wake)) {}

  base::Status Add(const std::string& dir) override {
    int wd = inotify_add_watch(in_.get(), dir.c_str(), kMask);
    if (wd < 0) return OSError("watch", dir, errno);
    std::lock_guard lk(mu_);
    // The kernel hands back the same descriptor for a folder added twice.
    paths_[wd] = dir;
    wds_[dir] = wd;
    return std::nullopt;
  }

  void Remove(const std::string& dir) override {
    std::lock_guard lk(mu_);
    auto it = wds_.find(dir);
    if (it == wds_.end()) return;
    inotify_rm_watch(in_.get(), it->second);
    paths_.erase(it->second);
    wds_.erase(it);
  }

  bool Wait(std::chrono::milliseconds timeout, std::vector<WatchNotice>& out) override {
    pollfd fds[2] = {{in_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // A negative timeout blocks with no limit; any other is capped at 2^30 ms so the cast to int
    // cannot overflow.
    int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
    int n = poll(fds, 2, ms);
    if (n < 0 && errno != EINTR) return false;
    // Checked before the events: the eventfd is never read here, so once written it stays readable
    // and every later Wait returns false.
    if (fds[1].revents) return false;
    if (n <= 0 || !(fds[0].revents & POLLIN)) return true;
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t got = read(in_.get(), buf, sizeof buf);
    // With IN_NONBLOCK an empty queue gives EAGAIN, which counts as a normal, empty wake-up.
    if (got <= 0) return got < 0 && (errno == EINTR || errno == EAGAIN);
    std::lock_guard lk(mu_);
    for (char* p = buf; p < buf + got;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Each record is followed by ev->len bytes of padded name, so this step lands on the next
      // record.
      p += sizeof(inotify_event) + ev->len;
      // An overflow event names no folder; it becomes a notice with an empty path and no ops.
      if (ev->mask & IN_Q_OVERFLOW) {
        out.push_back({"", 0, true});
        continue;
      }
      auto it = paths_.find(ev->wd);
      if (it == paths_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        // The folder is gone (or was removed): the kernel dropped its watch.
        wds_.erase(it->second);
        paths_.erase(it);
        continue;
      }
      uint32_t ops = opsOf(ev->mask);
      if (!ops) continue;
      std::string path = it->second;
      if (ev->len > 0 && ev->name[0] != '\0') {
        if (path.empty() || path.back() != '/') path.push_back('/');
        path.append(ev->name);
      }
      out.push_back({std::move(path), ops, false});
    }
    return true;
  }

  void Interrupt() override {
    uint64_t one = 1;
    ssize_t r = write(wake_.get(), &one, sizeof one);
    (void)r;
  }

 private:
  UniqueFd in_;
  UniqueFd wake_;  // readable once interrupted
  std::mutex mu_;
  std::map<int, std::string> paths_;  // GUARDED_BY(mu_)
  std::map<std::string, int> wds_;    // GUARDED_BY(mu_)
};

}  // namespace

base::Result<std::unique_ptr<FileWatcher>> NewFileWatcher() {
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return base::Wrap("create watcher", OSError("inotify_init1", "", errno));
  UniqueFd inFd(in);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Wrap("create watcher", OSError("eventfd", "", errno));
  return std::unique_ptr<FileWatcher>(new InotifyWatcher(std::move(inFd), UniqueFd(wake)));
}

}  // namespace platform
