/*
 * Runs one background thread per watcher that waits on the platform notification instance. Each
 * notice it receives is mapped to a watched target, and that target's quiet-spell deadline is
 * restarted. Targets whose deadline has passed are delivered without the lock held. Watch and
 * Unwatch change the target maps under mu_, opening the instance on the first target and stopping
 * it when the last one goes. A stop bumps the generation so the old loop and any delivery under
 * way give up, and the thread is joined only after the lock is released. The file watcher
 * registers parent folders with a per-folder count; the folder watcher registers each folder
 * itself.
 */
#include "app/workspace_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "wsguard/lexical_path.h"

namespace app {

namespace {

// Writes matter for a single file's contents; the folder set below leaves them out because a write
// does not change a listing.
constexpr uint32_t kFileOps =
    platform::kWatchCreate | platform::kWatchWrite | platform::kWatchRemove | platform::kWatchRename;
constexpr uint32_t kDirOps = platform::kWatchCreate | platform::kWatchRemove | platform::kWatchRename;

base::Error notExist(const std::string& dir) {
  return base::Error("watch " + dir + ": file does not exist");
}

// stat follows symbolic links, so a link to a folder counts; any stat failure counts as not a
// folder.
bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The key of map equal to path: the exact name first, then one that differs only in letter case.
template <class Map>
typename Map::const_iterator findTarget(const Map& m, const std::string& path) {
  if (auto it = m.find(path); it != m.end()) return it;
  // The linear scan runs only when the exact lookup misses, and it returns the first
  // case-insensitive match in key order.
  return std::find_if(m.begin(), m.end(),
                      [&](const auto& kv) { return base::EqualFoldASCII(kv.first, path); });
}

}  // namespace

std::string ToJSONText(const WorkspaceFileChangedEvent& e) {
  base::OJson j = base::OJson::object();
  j["path"] = e.Path;
  j["size"] = e.Size;
  j["modTime"] = e.ModTime;
  j["exists"] = e.Exists;
  return base::Dump(j);
}

std::string ToJSONText(const WorkspaceDirChangedEvent& e) {
  base::OJson j = base::OJson::object();
  j["path"] = e.Path;
  return base::Dump(j);
}

// ---- watchLoop ----

watchLoop::~watchLoop() = default;

// The instance and thread are taken under the lock but finished after it is released, because the
// loop thread locks mu_ itself.
void watchLoop::Stop() {
  retired r;
  {
    std::lock_guard lk(mu_);
    r = stopLocked();
  }
  finish(std::move(r));
}

bool watchLoop::Active() {
  std::lock_guard lk(mu_);
  return fs_ != nullptr;
}

base::Status watchLoop::ensureLocked() {
  if (fs_) return std::nullopt;
  auto fs = platform::NewFileWatcher();
  if (!fs.ok()) return fs.error();
  fs_ = std::move(fs).value();
  // The thread holds its own reference to the instance and the generation current at start, so
  // after a stop it sees gen_ change and exits with a still-live instance.
  loop_ = std::thread([this, fs = fs_, gen = gen_] { loop(fs, gen); });
  return std::nullopt;
}

watchLoop::retired watchLoop::stopLocked() {
  timers_.clear();
  clearLocked();
  // After this bump, the running loop and any fire already in progress return at their next
  // generation check.
  gen_++;
  retired r{std::move(fs_), std::move(loop_)};
  fs_.reset();
  return r;
}

void watchLoop::finish(retired r) {
  // Interrupt wakes a Wait that may have no timeout, so the loop can notice the stop before the
  // join.
  if (r.fs) r.fs->Interrupt();
  if (r.loop.joinable()) {
    // A delivery that stops its own watcher cannot wait for itself.
    if (r.loop.get_id() == std::this_thread::get_id()) {
      r.loop.detach();
      return;
    }
    r.loop.join();
  }
}

// Each restart overwrites the earlier deadline: with kFileDebounce, notices at 0 and 200 ms give
// one delivery at about 550 ms.
void watchLoop::restartTimerLocked(const std::string& key, std::chrono::milliseconds delay) {
  timers_[key] = Clock::now() + delay;
}

bool watchLoop::dropTimerLocked(const std::string& key) { return timers_.erase(key) > 0; }

void watchLoop::loop(std::shared_ptr<platform::FileWatcher> fs, uint64_t gen) {
  std::vector<platform::WatchNotice> notices;
  std::vector<std::string> due;
  for (;;) {
    std::chrono::milliseconds timeout{-1};
    {
      std::lock_guard lk(mu_);
      if (gen != gen_) return;
      if (!timers_.empty()) {
        auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
                      return a.second < b.second;
                    })->second;
        // Rounded up so the wait never ends just short of the deadline (10.2 ms left waits 11 ms);
        // a deadline already passed gives 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        timeout = std::max(left, std::chrono::milliseconds{0});
      }
    }
    notices.clear();
    if (!fs->Wait(timeout, notices)) return;
    due.clear();
    {
      std::lock_guard lk(mu_);
      // A stop may have happened during the wait; returning here leaves the new generation's
      // timers untouched.
      if (gen != gen_) return;
      try {
        for (const auto& n : notices) handleLocked(n);
      } catch (...) {
        // A notice that cannot be handled (no memory) is dropped, never the whole program.
      }
      auto now = Clock::now();
      // Keys are copied out so fire runs without the lock; fire removes each key's timer itself.
      for (const auto& [key, at] : timers_) {
        if (at <= now) due.push_back(key);
      }
    }
    for (const auto& key : due) {
      try {
        // A throwing delivery, including the emit callback, is swallowed so the loop keeps
        // running.
        fire(key, gen);
      } catch (...) {
      }
    }
  }
}

// ---- fileWatcher ----

base::Status fileWatcher::Watch(const std::string& rel, const std::string& abs) {
  // The parent folder, not the file, is checked and registered, so the file need not exist yet.
  const std::string parent = wsguard::Dir(abs);
  if (!isDir(parent)) return notExist(parent);
  retired r;
  base::Status err;
  {
    std::lock_guard lk(mu_);
    // A second Watch of the same absolute path does nothing and keeps the first rel.
    if (targets_.count(abs)) return std::nullopt;
    if (auto e = ensureLocked()) return e;
    targets_[abs] = rel;
    // operator[] creates a zero count for a new parent, so only the first file in a folder
    // registers it: two files in one folder give one Add and a count of 2.
    int& refs = dirRefs_[parent];
    if (refs == 0) {
      // On failure both entries are undone, and if nothing else is watched, the instance just
      // opened is stopped again.
      if (auto e = fsLocked()->Add(parent)) {
        targets_.erase(abs);
        dirRefs_.erase(parent);
        if (targets_.empty()) r = stopLocked();
        err = e;
      }
    }
    if (!err) refs++;
  }
  finish(std::move(r));
  return err;
}

void fileWatcher::Unwatch(const std::string& rel) {
  retired r;
  {
    std::lock_guard lk(mu_);
    // Linear search by relative path; if several absolute paths share a rel, the first in key
    // order is removed.
    auto it = std::find_if(targets_.begin(), targets_.end(),
                           [&](const auto& kv) { return kv.second == rel; });
    if (it == targets_.end()) return;
    const std::string abs = it->first;
    targets_.erase(it);
    dropTimerLocked(abs);
    const std::string parent = wsguard::Dir(abs);
    // The folder leaves the instance only when its last watched file goes.
    if (auto d = dirRefs_.find(parent); d != dirRefs_.end() && --d->second <= 0) {
      dirRefs_.erase(d);
      if (auto* fs = fsLocked()) fs->Remove(parent);
    }
    if (targets_.empty()) r = stopLocked();
  }
  finish(std::move(r));
}

void fileWatcher::handleLocked(const platform::WatchNotice& n) {
  if (n.overflow) {
    // Notices were lost: any target may have changed, and a stale preview is worse than a
    // needless reload.
    for (const auto& [abs, rel] : targets_) restartTimerLocked(abs, kFileDebounce);
    return;
  }
  if (!(n.ops & kFileOps)) return;
  // Cleaning the notice path lets it match the stored absolute keys.
  auto it = findTarget(targets_, wsguard::Clean(n.path));
  if (it != targets_.end()) restartTimerLocked(it->first, kFileDebounce);
}

void fileWatcher::clearLocked() {
  targets_.clear();
  dirRefs_.clear();
}

void fileWatcher::fire(const std::string& abs, uint64_t gen) {
  WorkspaceFileChangedEvent ev;
  {
    std::lock_guard lk(mu_);
    if (!currentLocked(gen)) return;
    dropTimerLocked(abs);
    auto it = targets_.find(abs);
    // A target unwatched after its timer was collected is not delivered.
    if (it == targets_.end()) return;
    ev.Path = it->second;
  }
  struct stat st;
  // A missing file, or one replaced by a folder, is reported with Exists false and zero size and
  // time.
  if (stat(abs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    ev.Exists = true;
    ev.Size = st.st_size;
    // Seconds and nanoseconds to milliseconds: tv_sec 2 and tv_nsec 345678901 give 2345.
    ev.ModTime = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  {
    // The workspace may have been switched while the file was looked at.
    std::lock_guard lk(mu_);
    if (!currentLocked(gen)) return;
  }
  // Emitted without the lock, so the callback may call Watch, Unwatch or Stop; a Stop from here
  // detaches this thread in finish.
  if (emit_) emit_(ev);
}

// ---- dirWatcher ----

base::Status dirWatcher::Watch(const std::string& rel, const std::string& abs) {
  retired r;
  base::Status err;
  {
    std::lock_guard lk(mu_);
    if (dirs_.count(abs)) return std::nullopt;
    if (!isDir(abs)) return notExist(abs);
    if (auto e = ensureLocked()) return e;
    // The folder itself is registered; on failure the instance is stopped again if no other folder
    // is watched.
    if (auto e = fsLocked()->Add(abs)) {
      if (dirs_.empty()) r = stopLocked();
      err = e;
    } else {
      // added_ records the registration, so Unwatch removes from the instance only what was added.
      added_.insert(abs);
      dirs_[abs] = rel;
    }
  }
  finish(std::move(r));
  return err;
}

void dirWatcher::Unwatch(const std::string& rel) {
  retired r;
  {
    std::lock_guard lk(mu_);
    auto it =
        std::find_if(dirs_.begin(), dirs_.end(), [&](const auto& kv) { return kv.second == rel; });
    if (it == dirs_.end()) return;
    const std::string abs = it->first;
    dirs_.erase(it);
    dropTimerLocked(abs);
    if (added_.erase(abs)) {
      if (auto* fs = fsLocked()) fs->Remove(abs);
    }
    if (dirs_.empty()) r = stopLocked();
  }
  finish(std::move(r));
}

void dirWatcher::handleLocked(const platform::WatchNotice& n) {
  if (n.overflow) {
    for (const auto& [abs, rel] : dirs_) restartTimerLocked(abs, kDirDebounce);
    return;
  }
  if (!(n.ops & kDirOps)) return;
  // A notice names the entry that changed, so its parent is the watched folder: an entry
  // /w/a/x.txt restarts the timer of /w/a.
  auto it = findTarget(dirs_, wsguard::Dir(wsguard::Clean(n.path)));
  if (it != dirs_.end()) restartTimerLocked(it->first, kDirDebounce);
}

void dirWatcher::clearLocked() {
  dirs_.clear();
  added_.clear();
}

void dirWatcher::fire(const std::string& abs, uint64_t gen) {
  WorkspaceDirChangedEvent ev;
  {
    std::lock_guard lk(mu_);
    if (!currentLocked(gen)) return;
    dropTimerLocked(abs);
    auto it = dirs_.find(abs);
    if (it == dirs_.end()) return;
    ev.Path = it->second;
  }
  if (emit_) emit_(ev);
}

}  // namespace app
