// The two workspace watchers: one reports changes of single files the preview shows, the other
// changes of the listings of folders the tree has expanded. Each watches only what it was asked
// for, on one notification instance with one loop thread, and turns a burst of notifications into
// one delivery after a quiet spell.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/file_watcher.h"

namespace app {

struct WorkspaceFileChangedEvent {
  std::string Path;  // relative, as the front end gave it
  int64_t Size = 0;
  int64_t ModTime = 0;  // milliseconds since the Unix epoch
  bool Exists = false;
};
std::string ToJSONText(const WorkspaceFileChangedEvent& e);

struct WorkspaceDirChangedEvent {
  std::string Path;  // relative; empty for the workspace root
};
std::string ToJSONText(const WorkspaceDirChangedEvent& e);

inline constexpr std::chrono::milliseconds kFileDebounce{350};
inline constexpr std::chrono::milliseconds kDirDebounce{400};

// The loop, the debounce deadlines and stopping, shared by both watchers. A watcher is idle (no
// notification instance, no thread) until its first watch and returns to idle when the last
// target goes or on Stop.
class watchLoop {
 public:
  virtual ~watchLoop();
  // Drops every target and pending delivery and closes the notification instance; a delivery
  // already under way when Stop is called is dropped or has finished by the time it returns.
  void Stop();
  // Whether a notification instance is open (tests).
  bool Active();

 protected:
  using Clock = std::chrono::steady_clock;
  // What a stop leaves to be finished once the lock is released: the loop thread is joined and
  // the instance closed there, since the loop takes the lock itself.
  struct retired {
    std::shared_ptr<platform::FileWatcher> fs;
    std::thread loop;
  };

  // Opens the notification instance and starts the loop when there is none.
  base::Status ensureLocked();
  retired stopLocked();
  static void finish(retired r);
  platform::FileWatcher* fsLocked() { return fs_.get(); }
  // (Re)starts the quiet spell of key: it is delivered after delay without another restart.
  void restartTimerLocked(const std::string& key, std::chrono::milliseconds delay);
  // Takes key's pending timer away; false when it has none.
  bool dropTimerLocked(const std::string& key);
  bool currentLocked(uint64_t gen) const { return gen == gen_; }

  // One notification, with the lock held.
  virtual void handleLocked(const platform::WatchNotice& n) = 0;
  // Forgets every target, with the lock held.
  virtual void clearLocked() = 0;
  // The quiet spell of key ended: deliver it (called on the loop thread without the lock).
  virtual void fire(const std::string& key, uint64_t gen) = 0;

  std::mutex mu_;

 private:
  void loop(std::shared_ptr<platform::FileWatcher> fs, uint64_t gen);

  std::shared_ptr<platform::FileWatcher> fs_;     // GUARDED_BY(mu_)
  std::thread loop_;                              // GUARDED_BY(mu_)
  std::map<std::string, Clock::time_point> timers_;  // GUARDED_BY(mu_)
  // Advanced by every stop: a loop or delivery of an earlier generation gives up.
  uint64_t gen_ = 0;  // GUARDED_BY(mu_)
};

// Reports "workspace:file_changed" for single files. Their parent folders are watched, so a file
// replaced by a rename (as editors save) or one that appears later is still seen.
class fileWatcher : public watchLoop {
 public:
  using Emit = std::function<void(const WorkspaceFileChangedEvent&)>;
  explicit fileWatcher(Emit emit) : emit_(std::move(emit)) {}
  ~fileWatcher() override { Stop(); }

  // abs: the resolved path; rel: the path the front end used. The parent folder must exist.
  base::Status Watch(const std::string& rel, const std::string& abs);
  void Unwatch(const std::string& rel);

 protected:
  void handleLocked(const platform::WatchNotice& n) override;
  void clearLocked() override;
  void fire(const std::string& key, uint64_t gen) override;

 private:
  Emit emit_;
  std::map<std::string, std::string> targets_;  // GUARDED_BY(mu_) absolute -> relative
  std::map<std::string, int> dirRefs_;          // GUARDED_BY(mu_) parent -> watched files in it
};

// Reports "workspace:dir_changed" when an entry is created, removed or renamed directly inside a
// watched folder; writes to files inside do not change the listing.
class dirWatcher : public watchLoop {
 public:
  using Emit = std::function<void(const WorkspaceDirChangedEvent&)>;
  explicit dirWatcher(Emit emit) : emit_(std::move(emit)) {}
  ~dirWatcher() override { Stop(); }

  base::Status Watch(const std::string& rel, const std::string& abs);
  void Unwatch(const std::string& rel);

 protected:
  void handleLocked(const platform::WatchNotice& n) override;
  void clearLocked() override;
  void fire(const std::string& key, uint64_t gen) override;

 private:
  Emit emit_;
  std::map<std::string, std::string> dirs_;  // GUARDED_BY(mu_) absolute -> relative
  std::set<std::string> added_;              // GUARDED_BY(mu_) registered with the instance
};

}  // namespace app
